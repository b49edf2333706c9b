// What the GSM component keeps out of its public header.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <vxcommlib/gsm/vxgsm.h>
#include <vxcommlib/platform/timer.h>

namespace vx::gsm {

// Stored and direct messages waiting for their handler. The data path may run
// on a port's reader thread while the handlers run on the main thread: the
// queue is where the two meet, hence its lock.
class PendingMessages {
 public:
  struct Entry {
    std::string text;
    bool direct = false;
    bool nokia = false;  // the numbering flag when it was recognised
  };

  void Push(Entry entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
    pending_ = true;
  }
  // The oldest entry; none once the queue is empty, and then nothing is pending.
  std::optional<Entry> Pop() {
    std::lock_guard lock(mutex_);
    if (entries_.empty()) {
      pending_ = false;
      return std::nullopt;
    }
    Entry next = std::move(entries_.front());
    entries_.pop_front();
    return next;
  }
  // A cheap look from the data path: it may lag behind a Pop on the main thread.
  bool Pending() const { return pending_.load(std::memory_order_relaxed); }
  // True for the one caller that is to post the drain: none is posted yet.
  bool ClaimDrainPost() {
    std::lock_guard lock(mutex_);
    return !std::exchange(drainPosted_, true);
  }
  // The posted drain runs: whatever comes after it posts a new one.
  void DrainRuns() {
    std::lock_guard lock(mutex_);
    drainPosted_ = false;
  }

 private:
  std::mutex mutex_;
  std::deque<Entry> entries_;
  std::atomic<bool> pending_{false};
  bool drainPosted_ = false;
};

// The acknowledgements of directly delivered messages. The phone waits for one
// only a few seconds before it gives up routing messages to the line, so an
// acknowledgement goes out ahead of every other line as soon as none is on the
// wire, whatever operation runs, and its reply is the component's own: lines
// written meanwhile are held until it has come. Like the processor's reply
// state, this is touched only on the processor's own thread.
struct Acknowledgements {
  std::deque<std::string> lines;  // owed, not written yet
  bool out = false;               // one is written and its final result has not come
  std::string echo;               // the line out, as an echo repeats it
  std::string bytes;              // received while one is out, up to the end of their line
  bool dropLineFeed = false;      // the line feed after its final result is its too
  std::vector<std::string> held;  // what the processor wrote meanwhile
  // The pause after a final result, then the time-out of the line out.
  std::unique_ptr<vx::Timer> timer;
  // Asked before a direct message is acknowledged.
  TvxSmsCommitEvent commit;
};

}  // namespace vx::gsm
