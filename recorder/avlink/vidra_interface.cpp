// Client side of the AV server's message protocol: queues, the exchange lock and every request.
#include "vidra_interface.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "platform/csl.h"

int gProcId = 1;
int qid = -1;
int audQid = -1;
SemHandl_t hndlVidraDrvSem = nullptr;
int Testflag = 0;

// The process id and the exchange lock change when the link is set up or left, which may happen
// while another thread is in the middle of an exchange (leaving never waits for one): both are
// read and written whole.
static int own_id() { return __atomic_load_n(&gProcId, __ATOMIC_RELAXED); }
static void set_proc_id(int id) { __atomic_store_n(&gProcId, id, __ATOMIC_RELAXED); }
static SemHandl_t drv_lock() { return __atomic_load_n(&hndlVidraDrvSem, __ATOMIC_ACQUIRE); }
static void set_drv_lock(SemHandl_t h) { __atomic_store_n(&hndlVidraDrvSem, h, __ATOMIC_RELEASE); }

// Size of the camera's record for a body of `n` bytes (4-byte type word).
static constexpr int record_size(size_t body) { return static_cast<int>(body) + 4; }

// ---- queues ----------------------------------------------------------------------------------

int Msg_Init(int key) {
  int id = msgget(key, 0);
  if (id < 0) {
    id = msgget(key, IPC_CREAT | 0666);
    fprintf(stderr, "Creat queue id:%d\n", id);
  }
  fprintf(stderr, "queue id:%d\n", id);
  return id;
}

int Msg_Kill(int id) {
  int r = msgctl(id, IPC_RMID, nullptr);
  fprintf(stderr, "Kill queue id:%d\n", id);
  return r;
}

// ---- time limits ------------------------------------------------------------------------------
//
// The AV server answers within microseconds; one that is stopped, killed or stuck must not hold a
// caller (or the exchange lock, and with it every other thread and the exit) for ever. Every
// queue call of an exchange therefore has a deadline: a per-thread timer sends this thread a
// signal when it passes (and again every kDeadlineTickMs, so that a signal that came just before
// the call began blocking is not lost), the blocking call returns with EINTR, and the exchange
// fails. The timer also ticks while the limit has not passed yet, so that a thread waiting for an
// answer notices at once when the interface is being left. A reply that comes later is
// recognised as stale by the next exchange and dropped.

namespace {

constexpr long kDeadlineTickMs = 50;

std::atomic<int> g_limit_ms{VIDRA_EXCHANGE_LIMIT_MS};
std::atomic<bool> g_leaving{false};  // VidraDrvExit runs: exchanges in flight give up at once
std::atomic<unsigned long> g_exchanges{0}, g_timeouts{0}, g_stale{0};

int deadline_signal() { return SIGRTMIN + 3; }
void on_deadline(int) {}

uint64_t mono_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// The calling thread's deadline timer, made on the thread's first exchange.
class ThreadDeadline {
 public:
  ThreadDeadline() {
    static std::once_flag once;
    std::call_once(once, [] {
      struct sigaction sa;
      memset(&sa, 0, sizeof(sa));
      sa.sa_handler = on_deadline;  // no SA_RESTART: the queue call returns
      sigemptyset(&sa.sa_mask);
      sigaction(deadline_signal(), &sa, nullptr);
    });
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, deadline_signal());
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    struct sigevent ev;
    memset(&ev, 0, sizeof(ev));
    ev.sigev_notify = SIGEV_THREAD_ID;
    ev.sigev_signo = deadline_signal();
    ev._sigev_un._tid = static_cast<pid_t>(gettid());
    ok_ = timer_create(CLOCK_MONOTONIC, &ev, &id_) == 0;
  }
  ~ThreadDeadline() {
    if (ok_) timer_delete(id_);
  }
  bool ok() const { return ok_; }
  void arm(long ms) {
    if (ms > kDeadlineTickMs) ms = kDeadlineTickMs;
    struct itimerspec it;
    it.it_value.tv_sec = ms / 1000;
    it.it_value.tv_nsec = (ms % 1000) * 1000000L;
    it.it_interval.tv_sec = 0;
    it.it_interval.tv_nsec = kDeadlineTickMs * 1000000L;
    timer_settime(id_, 0, &it, nullptr);
  }
  void disarm() {
    struct itimerspec it;
    memset(&it, 0, sizeof(it));
    timer_settime(id_, 0, &it, nullptr);
  }

 private:
  timer_t id_{};
  bool ok_ = false;
};

thread_local ThreadDeadline t_deadline;

// One bounded stretch of queue calls. Each call is tried without blocking first; only a call that
// would block arms the thread's timer (once, for what is left of the bound), so an exchange whose
// queue has room and whose reply is already there costs no timer calls.
class Bounded {
 public:
  explicit Bounded(long ms) : until_(mono_ms() + static_cast<uint64_t>(ms)), timed_(t_deadline.ok()) {}
  ~Bounded() {
    if (armed_) t_deadline.disarm();
  }
  bool over() const { return g_leaving.load(std::memory_order_relaxed) || mono_ms() >= until_; }
  // Without a timer (none could be made) calls do not block; they are retried every ms.
  bool timed() const { return timed_; }
  // Before a call that may block: the timer runs until the bound.
  void arm() {
    if (!timed_ || armed_) return;
    const uint64_t now = mono_ms();
    t_deadline.arm(until_ > now ? static_cast<long>(until_ - now) : 1);
    armed_ = true;
  }

 private:
  uint64_t until_;
  bool timed_;
  bool armed_ = false;
};

// One queue call within the bound: `call(block)` is tried without blocking first; while it would
// block (errno `again`) it is tried again, blocking once the bound's timer is armed (polling every
// 1 ms without one). Its result, or -1 (errno ETIMEDOUT when the bound passed).
template <typename Call>
ssize_t within_bound(Bounded &b, int again, Call call) {
  bool block = false;
  for (;;) {
    const ssize_t r = call(block);
    if (r >= 0) return r;
    if (errno != EINTR && errno != again) return -1;
    if (b.over()) {
      errno = ETIMEDOUT;
      return -1;
    }
    if (b.timed()) {
      b.arm();
      block = true;
    } else {
      usleep(1000);
    }
  }
}

// Send within the bound. 0, or -1 (errno ETIMEDOUT when the bound passed).
int send_bounded(int id, void *pdata, size_t n, Bounded &b) {
  const ssize_t r =
      within_bound(b, EAGAIN, [&](bool block) -> ssize_t { return msgsnd(id, pdata, n, block ? 0 : IPC_NOWAIT); });
  return r < 0 ? -1 : 0;
}

// Receive one message of `type` within the bound. Its size, or -1 (ETIMEDOUT when the bound passed).
ssize_t recv_bounded(int id, void *pdata, size_t n, long type, Bounded &b) {
  return within_bound(b, ENOMSG, [&](bool block) { return msgrcv(id, pdata, n, type, block ? 0 : IPC_NOWAIT); });
}

}  // namespace

void VidraSetExchangeLimit(int ms) { g_limit_ms.store(ms > 0 ? ms : VIDRA_EXCHANGE_LIMIT_MS); }
int VidraExchangeLimit(void) { return g_limit_ms.load(); }

VidraLinkStats VidraGetLinkStats(void) {
  VidraLinkStats s;
  s.exchanges = g_exchanges.load();
  s.timeouts = g_timeouts.load();
  s.stale_replies = g_stale.load();
  return s;
}

// Interrupted calls are repeated (a signal handler installed without SA_RESTART, such as the
// recorder's SIGTERM handler, must not cut an exchange in half) until the time limit passes.
int Msg_Send(int id, void *pdata, int size) {
  if (size < 4) return -1;
  Bounded b(g_limit_ms.load());
  return send_bounded(id, pdata, static_cast<size_t>(size - 4), b);
}

int Msg_Rsv(int id, int type, void *pdata, int size) {
  if (size < 4) return -1;
  Bounded b(g_limit_ms.load());
  ssize_t r = recv_bounded(id, pdata, static_cast<size_t>(size - 4), type, b);
  return r < 0 ? -1 : static_cast<int>(r);
}

int Msg_Send_Rsv(int id, int type, void *pdata, int size) {
  if (size < 4) return -1;
  Bounded b(g_limit_ms.load());
  if (send_bounded(id, pdata, static_cast<size_t>(size - 4), b) < 0) return -1;
  ssize_t r = recv_bounded(id, pdata, static_cast<size_t>(size - 4), type, b);
  return r < 0 ? -1 : static_cast<int>(r);
}

// ---- the exchange lock -----------------------------------------------------------------------

SemHandl_t MakeSem(void) {
  SemHandl_t h = static_cast<SemHandl_t>(malloc(sizeof(pthread_mutex_t)));
  if (h == nullptr) {
    fprintf(stderr, "Error: Not enough memory!!\n");
    return nullptr;
  }
  if (pthread_mutex_init(h, nullptr) != 0) {
    fprintf(stderr, "Error: Sem_Creat init faill!!\n");
    free(h);
    return nullptr;
  }
  return h;
}

int SemWait(SemHandl_t h) {
  if (h == nullptr) {
    fprintf(stderr, "Error: SemWait: Invalid Semaphore handler\n");
    return -1;
  }
  return pthread_mutex_lock(h);
}

int SemRelease(SemHandl_t h) {
  if (h == nullptr) {
    fprintf(stderr, "Error: SemRelease: Invalid Semaphore handler\n");
    return -1;
  }
  return pthread_mutex_unlock(h);
}

int DestroySem(SemHandl_t h) {
  if (h == nullptr) {
    fprintf(stderr, "Error: DestroySem: Invalid Semaphore handler\n");
    return -1;
  }
  // An exchange in flight ends within its time limit (at once while the interface is being left);
  // a lock that is still held after that belongs to a thread that will never give it back, and
  // destroying it under that thread would be worse than leaving it.
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  const long wait_ms = g_limit_ms.load() + 1000;
  until.tv_sec += wait_ms / 1000;
  until.tv_nsec += (wait_ms % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec++;
    until.tv_nsec -= 1000000000L;
  }
  if (pthread_mutex_timedlock(h, &until) != 0) {
    fprintf(stderr, "Error: Sem_kill faill!! (an exchange still holds it)\n");
    return -1;
  }
  pthread_mutex_unlock(h);
  int r = pthread_mutex_destroy(h);
  if (r != 0) fprintf(stderr, "Error: Sem_kill faill!!\n");
  free(h);
  return r;
}

// ---- set-up and tear-down ----------------------------------------------------------------------

int VidraDrvInit(int proc_id) {
  if (proc_id < VIDRA_PROC_ID_MIN || proc_id > VIDRA_PROC_ID_MAX) {
    set_proc_id(1);
    return -1;
  }
  set_proc_id(proc_id);
  fprintf(stderr, "%s: %d\n", __func__, proc_id);
  if (Testflag != 1) {
    if (CMEM_init() < 0) {
      set_proc_id(1);
      return -1;
    }
  }
  Testflag = 1;
  if (hndlVidraDrvSem == nullptr) {
    set_drv_lock(MakeSem());
    if (hndlVidraDrvSem == nullptr) {
      CMEM_exit();
      Testflag = 0;
      set_proc_id(1);
      return -1;
    }
  }
  qid = Msg_Init(VIDRA_MSG_KEY);
  audQid = Msg_Init(VIDRA_AUD_MSG_KEY);
  if (qid >= 0) {
    // Replies addressed to this process id that nobody waits for any more (a client with this id
    // that ended in the middle of an exchange) would be taken as answers to our first requests.
    MSG_BUF stale;
    int dropped = 0;
    while (msgrcv(qid, &stale, VIDRA_MSG_BODY, own_id(), IPC_NOWAIT | MSG_NOERROR) >= 0) dropped++;
    if (dropped > 0) {
      g_stale += static_cast<unsigned long>(dropped);
      fprintf(stderr, "%s: dropped %d stale replies for %d\n", __func__, dropped, own_id());
    }
  }
  if (qid < 0 || audQid < 0) {
    DestroySem(hndlVidraDrvSem);
    set_drv_lock(nullptr);
    CMEM_exit();
    Testflag = 0;
    set_proc_id(1);
    return -1;
  }
  return 0;
}

int VidraDrvExit(void) {
  fprintf(stderr, "%s: %d\n", __func__, own_id());
  set_proc_id(1);
  if (hndlVidraDrvSem != nullptr) {
    // Leaving never waits on an exchange that the AV server does not answer.
    g_leaving = true;
    DestroySem(hndlVidraDrvSem);
    g_leaving = false;
    set_drv_lock(nullptr);
  }
  if (Testflag == 1) CMEM_exit();
  Testflag = 0;
  return 0;
}

void VidraDrv_SetProcId(int proc_id) {
  set_proc_id((proc_id >= 1 && proc_id <= 14) ? proc_id : 1);
}

void VidraDrv_SaveQid(int id) { qid = id; }

// ---- the request/reply exchange ---------------------------------------------------------------

static void msg_prepare(MSG_BUF *m, int cmd) {
  memset(m, 0, sizeof(*m));
  m->Des = VIDRA_SERVER_ID;
  m->body.cmd = cmd;
  m->body.Src = own_id();
}

// Does reply `r` answer request `q`? The command always; a frame lock also names its stream and
// serial. Anything else is a late answer to an earlier exchange that ran out of time.
static bool answers(const MSG_BUF &q, const MSG_BUF &r) {
  if (r.body.cmd != q.body.cmd) return false;
  if (q.body.cmd == MSG_CMD_LOCK_FRAME)
    return r.body.frame_info.serial_no == q.body.frame_info.serial_no &&
           r.body.frame_info.format == q.body.frame_info.format;
  if (q.body.cmd == MSG_CMD_GET_CUR_FRAME || q.body.cmd == MSG_CMD_GET_NEW_FRAME ||
      q.body.cmd == MSG_CMD_GET_VOL || q.body.cmd == MSG_CMD_GET_AND_LOCK_IFRAME)
    return r.body.frame_info.format == q.body.frame_info.format;
  return true;
}

// One request and its reply under the exchange lock, within the time limit. -1 when the queue
// failed or no answer came in time (the record then keeps what was sent, so `ret` reads 0 and
// frame fields are unchanged).
static int msg_exchange(MSG_BUF *m) {
  SemHandl_t lock = drv_lock();
  SemWait(lock);
  g_exchanges.fetch_add(1, std::memory_order_relaxed);
  int rc = -1;
  {
    Bounded b(g_limit_ms.load());
    if (send_bounded(qid, m, VIDRA_MSG_BODY, b) == 0) {
      MSG_BUF r;
      for (;;) {
        if (recv_bounded(qid, &r, VIDRA_MSG_BODY, own_id(), b) < 0) {
          if (errno == ETIMEDOUT) g_timeouts.fetch_add(1, std::memory_order_relaxed);
          break;
        }
        if (answers(*m, r)) {
          *m = r;
          rc = 0;
          break;
        }
        g_stale.fetch_add(1, std::memory_order_relaxed);
      }
    } else if (errno == ETIMEDOUT) {
      g_timeouts.fetch_add(1, std::memory_order_relaxed);
    }
  }
  SemRelease(lock);
  return rc;
}

// A request that expects no reply: the lock spans the send only.
static void msg_send_only(MSG_BUF *m) {
  m->body.Src = 0;
  SemHandl_t lock = drv_lock();
  SemWait(lock);
  g_exchanges.fetch_add(1, std::memory_order_relaxed);
  {
    Bounded b(g_limit_ms.load());
    if (send_bounded(qid, m, VIDRA_MSG_BODY, b) < 0 && errno == ETIMEDOUT)
      g_timeouts.fetch_add(1, std::memory_order_relaxed);
  }
  SemRelease(lock);
}

static int set_value(int cmd, int value) {
  MSG_BUF m;
  msg_prepare(&m, cmd);
  m.body.mem_info.addr = static_cast<uint32_t>(value);
  if (msg_exchange(&m) < 0) return -1;
  return m.body.ret;
}

static int set_record(int cmd, const void *prm, size_t len) {
  MSG_BUF m;
  msg_prepare(&m, cmd);
  if (len > sizeof(m.body.prm)) len = sizeof(m.body.prm);
  if (prm != nullptr) memcpy(m.body.prm, prm, len);
  if (msg_exchange(&m) < 0) return -1;
  return m.body.ret;
}

static int set_text(int cmd, const char *text, int length) {
  MSG_BUF m;
  msg_prepare(&m, cmd);
  if (length < 0 || text == nullptr) length = 0;
  if (length > static_cast<int>(VIDRA_TEXT_MAX)) length = static_cast<int>(VIDRA_TEXT_MAX);
  int32_t len32 = length;
  memcpy(m.body.prm, &len32, sizeof(len32));
  if (length > 0) memcpy(m.body.prm + 4, text, static_cast<size_t>(length));
  if (msg_exchange(&m) < 0) return -1;
  return m.body.ret;
}

// ---- frame requests ------------------------------------------------------------------------------

MemInfo_t GetPhyMem(void) {
  MSG_BUF m;
  msg_prepare(&m, MSG_CMD_GET_MEM);
  MemInfo_t mi = {0, 0};
  if (msg_exchange(&m) < 0) return mi;
  mi = m.body.mem_info;
  if (m.body.ret != 0) mi.addr = 0;
  return mi;
}

void SendQuitCmd(void) {
  MSG_BUF m;
  msg_prepare(&m, MSG_CMD_QUIT);
  msg_send_only(&m);
}

static FrameInfo_t frame_query(int cmd, int fmt) {
  MSG_BUF m;
  msg_prepare(&m, cmd);
  m.body.frame_info.format = fmt;
  if (msg_exchange(&m) < 0) m.body.ret = -1;
  FrameInfo_t fi = m.body.frame_info;
  if (m.body.ret != 0) fi.serial_no = -1;
  return fi;
}

FrameInfo_t GetCurrentFrame(int fmt) { return frame_query(MSG_CMD_GET_CUR_FRAME, fmt); }

FrameInfo_t WaitNewFrame(int fmt) { return frame_query(MSG_CMD_GET_NEW_FRAME, fmt); }

int LockFrame(FrameInfo_t *pFrame) {
  MSG_BUF m;
  msg_prepare(&m, MSG_CMD_LOCK_FRAME);
  m.body.frame_info.serial_no = pFrame->serial_no;
  m.body.frame_info.format = pFrame->format;
  if (msg_exchange(&m) < 0) return -1;
  int serial = pFrame->serial_no;
  int fmt = pFrame->format;
  *pFrame = m.body.frame_info;
  pFrame->serial_no = serial;
  pFrame->format = fmt;
  return m.body.ret;
}

void UnlockFrame(FrameInfo_t *pFrame) {
  MSG_BUF m;
  msg_prepare(&m, MSG_CMD_UNLOCK_FRAME);
  m.body.frame_info.serial_no = pFrame->serial_no;
  m.body.frame_info.format = pFrame->format;
  msg_send_only(&m);
}

int GetMediaInfo(FrameInfo_t *pFrame) {
  MSG_BUF m;
  msg_prepare(&m, MSG_CMD_GET_MEDIA_INFO);
  if (msg_exchange(&m) < 0) return -1;
  pFrame->format = m.body.ret;
  return m.body.ret;
}

int GetVolInfo(FrameInfo_t *pFrame, int fmt) {
  MSG_BUF m;
  msg_prepare(&m, MSG_CMD_GET_VOL);
  m.body.frame_info.format = fmt;
  if (msg_exchange(&m) < 0) return -1;
  pFrame->offset = m.body.frame_info.offset;
  pFrame->size = m.body.frame_info.size;
  return static_cast<int>(m.body.frame_info.size);
}

int LockMpeg4IFrame(FrameInfo_t *pFrame, int fmt) {
  MSG_BUF m;
  msg_prepare(&m, MSG_CMD_GET_AND_LOCK_IFRAME);
  m.body.frame_info.format = fmt;
  if (msg_exchange(&m) < 0) m.body.ret = -1;
  *pFrame = m.body.frame_info;
  if (m.body.ret == -1) {
    pFrame->serial_no = -1;
  } else if (m.body.ret != 0) {
    pFrame->serial_no = -2;
  }
  return pFrame->serial_no;
}

// ---- setters used by the recorder ----------------------------------------------------------------

int SetStreamFramerate(int stream, int value) {
  int cmd = stream == 0 ? MSG_CMD_SET_FRAMERATE1
                        : (stream == 1 ? MSG_CMD_SET_FRAMERATE2 : MSG_CMD_SET_FRAMERATE3);
  return set_value(cmd, value);
}
int SetTStamp(int value) { return set_value(MSG_CMD_SET_TSTAMP, value); }
int VidraSetMotion(VidraMotionPrm *prm) {
  return set_record(MSG_CMD_SET_MOTION, prm, sizeof(*prm));
}
int SetAvOsdTextEnable(int value) { return set_value(MSG_CMD_SET_OSDTEXT_EN, value); }
int SetDisplayValue(int value) { return set_value(MSG_CMD_SET_LOCALDISPLAY, value); }
int SetOSDEnable(int value) { return set_value(MSG_CMD_SET_OSDENABLE, value); }
int SetSpeedType(int value) { return set_value(MSG_CMD_SET_SPEED_TYPE, value); }
int SetSpeedEnable(int value) { return set_value(MSG_CMD_SET_SPEED_ENABLE, value); }
int SetSpeedValue(int value) { return set_value(MSG_CMD_SET_SPEED_VALUE, value); }
int SetBrightControl(int value) { return set_value(MSG_CMD_SET_BRIGHT_CONTROL, value); }
int EnableMotionDetect(int value) { return set_value(MSG_CMD_ENABLE_MOTION_DETECT, value); }
int SetOsdLive(int value) { return set_value(MSG_CMD_SET_OSD_LIVE, value); }
int SetOsdVoice(int value) { return set_value(MSG_CMD_SET_OSD_VOICE, value); }

// ---- the other setters -----------------------------------------------------------------------------

int SetOsdVod(int value) { return set_value(MSG_CMD_SET_OSD_VOD, value); }
int SetAudioAlarmFlag(int value) { return set_value(MSG_CMD_SET_AUDIO_ALARM_FLAG, value); }
int SetAudioAlarmValue(int value) { return set_value(MSG_CMD_SET_AUDIO_ALARM_LEVEL, value); }
int SendForceIFrameMsg(int value) { return set_value(MSG_CMD_SET_IFRAME, value); }
int SetClipSnapLocation(int value) { return set_value(MSG_CMD_SET_CLICKSTORAGE, value); }
int SetAvOsdLogoEnable(int value) { return set_value(MSG_CMD_SET_OSDLOGO_EN, value); }
int SetAACBitrate(int value) { return set_value(MSG_CMD_SET_AAC_BITRATE, value); }
int SetHistEnable(int value) { return set_value(MSG_CMD_SET_HIST_EN, value); }
int SetROIConfig(int value) { return set_value(MSG_CMD_SET_ROICFG, value); }
int SetBinningSkip(int value) { return set_value(MSG_CMD_SET_BINNING_SKIP, value); }
int SetPtz(int value) { return set_value(MSG_CMD_PTZ, value); }
int SetTvSystem(int value) { return set_value(MSG_CMD_SET_TV_SYSTEM, value); }
int Set2APriority(int value) { return set_value(MSG_CMD_2A_PRIORITY, value); }
int SetImage2AType(int value) { return set_value(MSG_CMD_TYPE_2A, value); }
int SetOSDWindow(int value) { return set_value(MSG_CMD_SET_OSDWINDOW, value); }
int SetMirr(int value) { return set_value(MSG_CMD_SET_MIRROR, value); }
int SetJpgQuality(int value) { return set_value(MSG_CMD_SET_JPEG_QUALITY, value); }
int SetSharpness(int value) { return set_value(MSG_CMD_SET_SHARPNESS, value); }
int SetSaturation(int value) { return set_value(MSG_CMD_SET_SATURATION, value); }
int SetContrast(int value) { return set_value(MSG_CMD_SET_CONTRAST, value); }
int SetBrightness(int value) { return set_value(MSG_CMD_SET_BRIGHTNESS, value); }
int SetBacklight(int value) { return set_value(MSG_CMD_SET_BACKLIGHT, value); }
int SetWhiteBalance(int value) { return set_value(MSG_CMD_SET_WHITE_BALANCE, value); }
int SetDayNight(int value) { return set_value(MSG_CMD_SET_DAY_NIGHT, value); }

// The n-th (0, 1, 2) command of a group of three consecutive commands; -1 for another selector.
static int group_cmd(int first, int n) { return (n >= 0 && n <= 2) ? first + n : -1; }

int SetVNFStatus(int stream, int value) {
  int cmd = group_cmd(MSG_CMD_SET_VNFSTATUS1, stream);
  return cmd < 0 ? -1 : set_value(cmd, value);
}
int SetEncBitrate(int stream, int value) {
  return set_value(stream == 0 ? MSG_CMD_SET_BITRATE1 : MSG_CMD_SET_BITRATE2, value);
}
int SetCodecAdvPrmMsg(int id, CodecAdvPrm *prm) {
  int cmd = group_cmd(MSG_CMD_SET_ADVCODECPRM1, id);
  return cmd < 0 ? -1 : set_record(cmd, prm, sizeof(*prm));
}
int SetCodecROIMsg(int id, CodecROIPrm *prm) {
  int cmd = group_cmd(MSG_CMD_SET_ROIPRM1, id);
  return cmd < 0 ? -1 : set_record(cmd, prm, sizeof(*prm));
}
int SetOSDPrmMsg(int id, OSDPrm *prm) {
  int cmd = group_cmd(MSG_CMD_SET_OSDPRM1, id);
  return cmd < 0 ? -1 : set_record(cmd, prm, sizeof(*prm));
}
int SetDynRangePrmMsg(DynRangePrm *prm) {
  return set_record(MSG_CMD_SET_DYNRANGE, prm, sizeof(*prm));
}
int SetDateTimeFormat(DateTimePrm *prm) {
  return set_record(MSG_CMD_SET_DATETIMEPRM, prm, sizeof(*prm));
}
int SendFaceDetectMsg(FaceDetectParam *prm) {
  return set_record(MSG_CMD_SET_FDETECT, prm, sizeof(*prm));
}
int SetClipSnapName(const char *text, int length) {
  return set_text(MSG_CMD_SET_CLICKNAME, text, length);
}
int SetAvOsdText(const char *text, int length) {
  return set_text(MSG_CMD_SET_OSDTEXT, text, length);
}

// Waits for the polling reply itself (so that it cannot be left behind for the next exchange),
// throwing away stale replies that arrive before it, then drains whatever else is pending.
int VidraPollingMsg(void) {
  MSG_BUF m;
  msg_prepare(&m, MSG_CMD_POLLING);
  int ret = -1;
  SemWait(hndlVidraDrvSem);
  if (Msg_Send(qid, &m, record_size(VIDRA_MSG_BODY)) == 0) {
    while (Msg_Rsv(qid, own_id(), &m, record_size(VIDRA_MSG_BODY)) >= 0) {
      ret = m.body.ret;
      if (m.body.cmd == MSG_CMD_POLLING) break;
    }
    while (msgrcv(qid, &m, VIDRA_MSG_BODY, own_id(), IPC_NOWAIT) >= 0) ret = m.body.ret;
  }
  SemRelease(hndlVidraDrvSem);
  return ret;
}

// ---- audio notifications -----------------------------------------------------------------------

static void audio_notify(int msg) {
  AudMsgBuf_t a;
  memset(&a, 0, sizeof(a));
  a.mtype = VIDRA_AUD_REQ_TYPE;
  a.body.msg = msg;
  a.body.sampleRate = 0;
  // A notice that could not be queued gets no answer: do not wait for one.
  if (msgsnd(audQid, &a, sizeof(a.body), IPC_NOWAIT) < 0) return;
  Msg_Rsv(audQid, VIDRA_AUD_REPLY_TYPE, &a, record_size(sizeof(a.body)));
}

void AudioNotifyAVServerStart(void) { audio_notify(VIDRA_AUD_START); }
void AudioNotifyAVServerEnd(void) { audio_notify(VIDRA_AUD_END); }
