#!/usr/bin/env python3
"""Drives the recordings page in headless Chromium over its DevTools pipe as a driver would, at one
window size, with the camera's web login sent on every request, and checks what the driver sees:

  1. the day's recordings are listed (their names, kinds, lengths and states written to DOM_OUT);
  2. a tap on a finished recording opens it with its player in view (scrolled to on a phone);
  3. a tap on the impact's mark in the day's timeline plays the impact recording from just before
     the impact that the seek bar marks (within a second of it);
  4. a click on the acceleration chart seeks the video there; the values at the cursor are those
     of the acceleration file at that time; the track's marker and the map link move with it;
  5. frame steps move the video by one frame either way; the rate changes the playback rate;
  6. a tap on the unfinished newest recording shows it as such instead of a dead player;
  7. the day's export links are there in every format.
Screenshots: PNG_PREFIX-list.png, -event.png (playing the impact), -seek.png.

   page_cdp.py URL WIDTH HEIGHT LOGIN(id:pw) DOM_OUT PNG_PREFIX
   page_cdp.py URL WIDTH HEIGHT LOGIN(id:pw) --timing    (benchmarks: prints the first paint and the
                                                          time to the listed day, ms, and ends)
Prints what it checked; exit 0 when all held, 1 when a check failed (each failure printed), 2 when
Chromium failed.
"""
import base64, json, os, subprocess, sys, tempfile, time

url, width, height, login = sys.argv[1:5]
timing = sys.argv[5] == '--timing'
dom_out, png_prefix = (None, None) if timing else sys.argv[5:7]
width, height = int(width), int(height)
profile = tempfile.mkdtemp(prefix='page-cdp-')
to_chrome_r, to_chrome_w = os.pipe()
from_chrome_r, from_chrome_w = os.pipe()


def child_fds():
    # The DevTools pipe: Chromium reads commands on fd 3 and writes answers on fd 4.
    a, b = os.dup(to_chrome_r), os.dup(from_chrome_w)
    os.dup2(a, 3)
    os.dup2(b, 4)


binary = '/usr/lib/chromium/chromium' if os.path.exists('/usr/lib/chromium/chromium') else 'chromium'
chrome = subprocess.Popen([binary, '--headless', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage',
                           '--remote-debugging-pipe', '--user-data-dir=' + profile, '--mute-audio',
                           '--autoplay-policy=no-user-gesture-required', f'--window-size={width},{height}',
                           'about:blank'],
                          close_fds=False, preexec_fn=child_fds, stdout=subprocess.DEVNULL,
                          stderr=open(os.path.join(profile, 'stderr'), 'w'))
os.close(to_chrome_r)
os.close(from_chrome_w)
pending = b''
next_id = 0
session = None


def call(method, params=None):
    global pending, next_id
    next_id += 1
    msg = {'id': next_id, 'method': method, 'params': params or {}}
    if session:
        msg['sessionId'] = session
    os.write(to_chrome_w, json.dumps(msg).encode() + b'\0')
    while True:
        while b'\0' not in pending:
            chunk = os.read(from_chrome_r, 1 << 16)
            if not chunk:
                print('chromium ended:', open(os.path.join(profile, 'stderr')).read()[-500:], file=sys.stderr)
                sys.exit(2)
            pending += chunk
        raw, pending = pending.split(b'\0', 1)
        answer = json.loads(raw)
        if answer.get('id') == next_id:
            if 'error' in answer:
                print(f'{method}: {answer["error"]}', file=sys.stderr)
                sys.exit(2)
            return answer['result']


def js(expr):
    r = call('Runtime.evaluate', {'expression': expr, 'returnByValue': True, 'awaitPromise': True})
    if 'exceptionDetails' in r:
        raise RuntimeError(f'{expr}: {r["exceptionDetails"]}')
    return r['result'].get('value')


def wait(expr, seconds, what):
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            if js(f'Boolean({expr})'):
                return True
        except RuntimeError:
            pass  # the page not there yet
        time.sleep(0.2)
    print(f'FAIL: timed out after {seconds} s waiting for {what}; page state:',
          js('JSON.stringify(Object.assign({}, document.body && document.body.dataset))'))
    return False


def tap(selector, fx=0.5, fy=0.5):
    """A tap (mouse press and release) at a point of the element, scrolled into view if it is not."""
    r = js(f'''(() => {{ const e = document.querySelector({json.dumps(selector)}); if (!e) return null;
      let b = e.getBoundingClientRect();
      if (b.top < 0 || b.bottom > innerHeight) {{ e.scrollIntoView({{block: 'center'}}); b = e.getBoundingClientRect(); }}
      const x = b.left + b.width * {fx}, y = b.top + b.height * {fy}, hit = document.elementFromPoint(x, y);
      return [x, y, hit && (e === hit || e.contains(hit)) ? '' : (hit ? hit.outerHTML.slice(0, 80) : 'nothing')]; }})()''')
    if r is None:
        raise RuntimeError('nothing to tap at ' + selector)
    if r[2]:
        raise RuntimeError(f'{selector} is covered at ({r[0]:.0f}, {r[1]:.0f}) by {r[2]}')
    mouse('mousePressed', r[0], r[1])
    mouse('mouseReleased', r[0], r[1])
    return r


def mouse(kind, x, y):
    """A mouse event at (x, y) of the page's layout viewport, sent where the screen shows it."""
    ox, oy = js('[visualViewport.offsetLeft, visualViewport.offsetTop]')
    call('Input.dispatchMouseEvent', {'type': kind, 'x': x - ox, 'y': y - oy, 'button': 'left', 'clickCount': 1,
                                      'buttons': 0 if kind == 'mouseReleased' else 1})


def shot(name):
    data = call('Page.captureScreenshot', {'format': 'png'})['data']
    with open(f'{png_prefix}-{name}.png', 'wb') as f:
        f.write(base64.b64decode(data))


bad = []


def check(cond, msg):
    print(('ok: ' if cond else 'FAIL: ') + msg)
    if not cond:
        bad.append(msg)


def body(k):
    return js(f'document.body.dataset[{json.dumps(k)}]')


try:
    target = call('Target.createTarget', {'url': 'about:blank'})['targetId']
    session = call('Target.attachToTarget', {'targetId': target, 'flatten': True})['sessionId']
    # The window's size as a phone's or a desktop's viewport (a window alone has a least width).
    call('Emulation.setDeviceMetricsOverride', {'width': width, 'height': height, 'deviceScaleFactor': 1, 'mobile': width < 600})
    call('Page.enable')
    call('Network.enable')
    call('Network.setExtraHTTPHeaders', {'headers': {'Authorization': 'Basic ' + base64.b64encode(login.encode()).decode()}})
    call('Page.navigate', {'url': url})
    if not wait('document.body.dataset.listed > 0', 60, 'the day listed'):
        sys.exit(1)
    if timing:
        paint = js("(performance.getEntriesByName('first-contentful-paint')[0] || {}).startTime")
        print(json.dumps({'first_paint_ms': round(paint or -1), 'listed_ms': int(body('listedAt')),
                          'listed': int(body('listed'))}))
        sys.exit(0)
    listing = js('''[...document.querySelectorAll('.rec')].map((e) => [e.dataset.name, e.dataset.kind, +e.dataset.lengthMs, e.dataset.state])''')
    with open(dom_out, 'w') as f:
        json.dump({'day': body('day'), 'layout': body('layout'), 'rows': listing,
                   'day_exports': js('''[...document.querySelectorAll('#dayexports a')].map((a) => [a.dataset.dayExport, a.getAttribute('href')])''')}, f)
    shot('list')

    # 2. A finished normal recording, tapped: opened, its player in view.
    finished = [r for r in listing if r[3] == 'whole' and r[1] == 'normal']
    check(finished, 'a finished normal recording is listed')
    name = finished[len(finished) // 2][0]
    tap(f'.rec[data-name="{name}"]')
    wait(f'document.body.dataset.loaded === "{name}"', 30, f'{name} to open')
    top, bottom = js('''(() => { const b = document.getElementById('videowrap').getBoundingClientRect(); return [b.top, b.bottom]; })()''')
    check(top >= -1 and top < height and bottom - max(top, 0) > 0.6 * (bottom - top),
          f'{name} tapped: its player in view (top {top:.0f}, bottom {bottom:.0f} of a {height} px window)')

    # 3. The impact's mark in the timeline.
    marks = js('''[...document.querySelectorAll('#timeline rect.mark.event')].map((e) => [e.dataset.name, e.getBoundingClientRect().width])''')
    # 44 CSS px; the layout of an SVG scaled to the window may give 43.99999 (a float's last digits).
    check(marks and min(w for _, w in marks) >= 44 - 0.01, f'impact marks at least a finger wide: {marks}')
    ev = marks[0][0]
    tap(f'#timeline rect.mark.event[data-name="{ev}"]')
    wait(f'document.body.dataset.loaded === "{ev}" && +document.body.dataset.time > 0 && !document.getElementById("player").paused',
         60, f'the impact recording {ev} to play')
    impact_ms = js('''(() => { const m = document.querySelector('#seek .impact'); return m ? +m.dataset.ms : null; })()''')
    check(impact_ms is not None, f'the impact is marked on the seek bar ({impact_ms} ms)')
    # Asked to play from a second before the impact; the first position seen (a busy machine may
    # show it late) is not before that nor long after.
    asked, first = float(body('playFrom') or -1), float(body('seeked') or -1)
    check(impact_ms is not None and abs(asked - (impact_ms / 1000 - 1)) <= 0.05 and asked - 0.05 <= first <= asked + 3,
          f'the mark plays from {asked:.2f} s (first seen at {first:.2f} s), the impact is at {impact_ms / 1000 if impact_ms else -1:.2f} s')
    t0 = float(body('time'))
    wait(f'+document.body.dataset.time > {t0} + 1', 30, 'the impact recording to play on')
    shot('event')

    # 4. Click on the acceleration chart: seek there; values at the cursor; the track's marker.
    js('document.getElementById("player").pause()')
    length_ms = js('current.rec.length_ms')
    w = js('document.getElementById("accel").getBoundingClientRect().width')
    L, R = js('[+document.getElementById("accel").dataset.plotLeft, +document.getElementById("accel").dataset.plotRight]')
    fx = (L + 0.25 * (R - L)) / w
    tap('#accel', fx, 0.5)
    want = 0.25 * length_ms / 1000
    wait(f'Math.abs(+document.body.dataset.seeked - {want}) < 0.5', 30, f'a seek to {want:.2f} s')
    got = float(body('seeked'))
    check(abs(got - want) < 0.5, f'a click at a quarter of the chart seeks to {got:.2f} s (a quarter of {length_ms} ms: {want:.2f})')
    vals = js('document.getElementById("accelvals").textContent')
    samples = js('current && fetch("/cgi-bin/recpage?accel=" + current.rec.name).then((r) => r.json()).then((a) => a.samples)')
    at = [s for s in samples if s[0] <= got * 1000][-1]
    want_vals = f'x {at[1]:.2f} g y {at[2]:.2f} g z {at[3]:.2f} g'.replace('-0.00', '0.00')
    check(want_vals in ' '.join(vals.replace('-0.00', '0.00').split()), f'values at the cursor "{vals}" hold the sample at {at[0]} ms ({want_vals})')
    marker = js('''(() => { const m = document.querySelector('#track .marker'), s = document.querySelector('#track .start');
                    return m && s ? [m.getAttribute('cx'), m.getAttribute('cy'), s.getAttribute('cx'), s.getAttribute('cy')] : null; })()''')
    check(marker and marker[:2] != marker[2:], f'the track marker moved from the start: {marker}')
    geo = js('(document.getElementById("geo") || {}).href')
    check(bool(geo) and geo.startswith('geo:37.5'), f'the map link opens the position: {geo}')
    speed = js('document.getElementById("speedvals").textContent')
    check('km/h' in speed, f'speed at the cursor: {speed}')
    check(js('document.querySelectorAll("#jerk .guide").length') >= 1, 'the impact threshold is drawn on the change chart')
    shot('seek')

    # Drag on the speed chart: seeks as it goes.
    sb = js('''(() => { const s = document.getElementById('speed'); s.scrollIntoView({block: 'center'});
                        const b = s.getBoundingClientRect(); return [b.left, b.top, b.width, b.height]; })()''')
    sw = sb[2]
    L, R = js('[+document.getElementById("speed").dataset.plotLeft, +document.getElementById("speed").dataset.plotRight]')
    xs = [sb[0] + L + (R - L) * f for f in (0.5, 0.6, 0.7)]
    y = sb[1] + sb[3] / 2
    mouse('mousePressed', xs[0], y)
    for x in xs[1:]:
        mouse('mouseMoved', x, y)
    mouse('mouseReleased', xs[-1], y)
    check(js('document.documentElement.scrollWidth') <= width, f'nothing wider than the window ({js("document.documentElement.scrollWidth")} px)')
    want = 0.7 * length_ms / 1000
    check(wait(f'Math.abs(+document.body.dataset.seeked - {want}) < 0.5', 30, 'a drag on the speed chart'),
          f'a drag on the speed chart to 70 % seeks to {body("seeked")} s ({want:.2f})')

    # 5. Frame steps and the rate.
    steps, at = [], float(body('seeked'))
    for button in ('#fwd', '#back', '#back'):
        tap(button)
        wait(f'Math.abs(+document.body.dataset.seeked - {at}) > 0.01', 20, f'a frame step ({button})')
        steps.append(float(body('seeked')) - at)
        at = float(body('seeked'))
    check(0.02 < steps[0] < 0.05 and all(-0.05 < d < -0.02 for d in steps[1:]),
          f'frame steps of one frame (1/30 s) on and back: {[round(d * 1000) for d in steps]} ms')
    js('document.getElementById("rate").value = "2"; document.getElementById("rate").dispatchEvent(new Event("change"))')
    check(js('document.getElementById("player").playbackRate') == 2, 'the rate set to 2x')

    # 6. The unfinished newest recording, if the card has one.
    unfinished = [r for r in listing if r[3] in ('recording', 'cut')]
    if unfinished:
        n = unfinished[-1][0]
        tap(f'.rec[data-name="{n}"]')
        wait(f'document.body.dataset.loaded === "{n}"', 30, f'{n} to open')
        notice = js('document.getElementById("notice").hidden ? "" : document.getElementById("notice").textContent')
        src = js('document.getElementById("player").getAttribute("src")')
        check(notice and not src, f'{n} ({unfinished[-1][3]}) is shown as such, not played: "{notice}"')

    # 7. The day's exports.
    kinds = sorted(k for k, _ in js('''[...document.querySelectorAll('#dayexports a')].map((a) => [a.dataset.dayExport, a.href])'''))
    check(kinds == ['accel', 'csv', 'events', 'geojson', 'gpx'], f'day exports: {kinds}')
    err = body('error')
    check(not err, f'no page error ({err})')
finally:
    chrome.kill()
    chrome.wait()
    subprocess.run(['rm', '-rf', profile])
sys.exit(1 if bad else 0)
