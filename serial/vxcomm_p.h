// The serial component's worker threads and the gate between them: internals of
// the component, which its users never reach.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <vxcommlib/serial/vxcomm.h>

namespace vx {

// Where the event thread waits while its last event is being handled. A handler
// that waits for bytes meanwhile has the event thread watch the port for them: the
// event thread is the one that may wait on the port, and nothing else reports
// arrivals while it waits here.
class CommGate {
 public:
  // The event has been dealt with.
  void Set();
  // The thread is to stop: set for good.
  void Stop();
  // Before an event is handed on.
  void Reset();
  // Event thread: waits until Set, or until a watch for bytes is asked for; the
  // number of bytes wanted, 0 once Set.
  uint32_t WaitHandledOrWatch();
  // Event thread: the watch ended, with the port lost or not.
  void Watched(bool Lost);
  // A handler: asks for a watch for Count bytes, ended by Unwatch.
  void Watch(uint32_t Count);
  void Unwatch();
  // The port was found lost by a watch since the event was handed on.
  bool Lost() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool handled_ = false;
  bool stopped_ = false;
  uint32_t wanted_ = 0;
  bool asked_ = false;  // a watch asked for and not yet started
  bool lost_ = false;
};

// What the event thread tells the message thread.
struct CommMessage {
  enum Kind { ComEvent, PortLost, Quit };
  Kind kind = ComEvent;
  uint32_t Mask = 0;               // the port events of a ComEvent
  std::shared_ptr<CommGate> Done;  // set once the message has been dealt with
};

}  // namespace vx

// The event thread: waits for the port's events and posts each event mask to the
// message thread, then waits until it has been dealt with, so that bytes still
// being read are not reported twice. A lost port is posted too, and ends the thread.
class TCommThread {
 public:
  // Arrived is set when a watch asked for by a handler ends.
  TCommThread(vx::SerialPort* Port, std::shared_ptr<TMsgThread> Target, vx::Event& Arrived);
  ~TCommThread();
  TCommThread(const TCommThread&) = delete;
  TCommThread& operator=(const TCommThread&) = delete;

  // Starts waiting; separate from construction, so that everything the component
  // set up before is visible to the work the events lead to.
  void Start();
  void Terminate();
  void WaitFor();
  // Valid while an event is being handled: a handler's watch for bytes.
  vx::CommGate& Gate() { return *handled_; }

 private:
  void Execute();
  // While the last event is handled: watches for bytes whenever a handler asks.
  void WaitUntilHandled();

  vx::SerialPort* hDevice;
  std::shared_ptr<TMsgThread> msgThread_;
  vx::Event& arrived_;
  std::atomic<bool> terminated_{false};
  std::shared_ptr<vx::CommGate> handled_;
  std::thread thread_;
};

// The message thread: takes the event thread's messages and has the component
// handle them, on the main thread when it uses the main thread. It holds itself
// alive while it runs, so that a stop requested from inside its own work (a
// handler that closes the port) can let it end by itself instead of waiting for it.
class TMsgThread : public std::enable_shared_from_this<TMsgThread> {
 public:
  static std::shared_ptr<TMsgThread> Create(TvxCustomComm* AOwner);
  ~TMsgThread();

  void Post(vx::CommMessage Msg);
  void Terminate();
  bool Terminated() const { return terminated_.load(); }
  // Waits for the end; on the main thread, hand-overs keep running meanwhile.
  void WaitFor();
  // Lets the thread end by itself, when waiting for it would wait for oneself.
  void Release();
  // The thread is the caller, or the main thread is running its hand-over now.
  bool IsBusyWithCaller() const;
  // Runs fn on the main thread and waits; does nothing once terminated.
  void HandOver(const std::function<void()>& fn);
  // The message thread whose work the caller runs (on that thread, or on the main
  // thread during its hand-over), or nullptr.
  static TMsgThread* Current();

 private:
  explicit TMsgThread(TvxCustomComm* AOwner) : Com(AOwner) {}
  void Execute();
  void Dispatch(const vx::CommMessage& Msg);

  TvxCustomComm* Com;
  std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<vx::CommMessage> queue_;
  std::atomic<bool> terminated_{false};
  bool handingOver_ = false;  // main thread only
  vx::Event finished_{true};
  std::thread thread_;
};
