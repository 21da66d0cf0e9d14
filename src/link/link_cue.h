#pragma once
// A cue that the path under the link may have changed: the network changed or the machine
// woke up. Whoever waits on the link's behalf watches it: a live link is probed at once, a
// back-off between dials ends early. A cue raised while nobody waits stays until taken.
namespace quarvel {

class LinkCue {
 public:
  LinkCue();
  ~LinkCue();
  LinkCue(const LinkCue&) = delete;
  LinkCue& operator=(const LinkCue&) = delete;

  // Any thread.
  void raise();
  // Readable while a cue is waiting, for poll().
  int fd() const { return fd_; }
  // Takes the waiting cue; false when there was none.
  bool take();

 private:
  int fd_ = -1;
};

}  // namespace quarvel
