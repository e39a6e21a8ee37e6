// Text appended into a buffer of the caller's, without the heap (paths are mapped and commands
// built on every sensor sample or watchdog round), or into a string when one is given. An append
// that does not fit fails with the buffer's errno and leaves the text as it was: nothing is ever
// cut short.
#pragma once

#include <errno.h>
#include <string.h>

#include <string>

class BoundedText {
 public:
  BoundedText(char *buf, size_t cap, int full_errno) : buf_(buf), cap_(cap), err_(full_errno) { buf_[0] = '\0'; }
  explicit BoundedText(std::string *s) : str_(s) { s->clear(); }
  BoundedText(const BoundedText &) = delete;
  BoundedText &operator=(const BoundedText &) = delete;

  bool add(const char *p, size_t len) {
    if (str_) {
      str_->append(p, len);
      return true;
    }
    if (len >= cap_ - n_) {
      errno = err_;
      return false;
    }
    memcpy(buf_ + n_, p, len);
    n_ += len;
    buf_[n_] = '\0';
    return true;
  }
  bool add(const char *p) { return add(p, strlen(p)); }
  bool add(const std::string &p) { return add(p.data(), p.size()); }
  // Keeps the first `len` bytes.
  void cut(size_t len) {
    if (str_) {
      str_->resize(len);
      return;
    }
    n_ = len;
    buf_[n_] = '\0';
  }
  const char *c_str() const { return str_ ? str_->c_str() : buf_; }
  size_t size() const { return str_ ? str_->size() : n_; }

 private:
  char *buf_ = nullptr;
  size_t cap_ = 0, n_ = 0;
  int err_ = 0;
  std::string *str_ = nullptr;
};
