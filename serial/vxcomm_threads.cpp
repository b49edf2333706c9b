// The event thread, the message thread and the event path of the serial port.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <vxcommlib/serial/vxcomm.h>
#include "vxcomm_p.h"

// ---------------------------------------------------------------------------
// CommGate

namespace vx {

void CommGate::Set() {
  {
    std::lock_guard lock(mutex_);
    handled_ = true;
  }
  changed_.notify_all();
}

void CommGate::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = handled_ = true;
  }
  changed_.notify_all();
}

void CommGate::Reset() {
  std::lock_guard lock(mutex_);
  handled_ = stopped_;
  wanted_ = 0;
  asked_ = false;
  lost_ = false;
}

uint32_t CommGate::WaitHandledOrWatch() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return handled_ || asked_; });
  if (handled_) return 0;
  asked_ = false;
  return wanted_;
}

void CommGate::Watched(bool Lost) {
  std::lock_guard lock(mutex_);
  lost_ = lost_ || Lost;
}

void CommGate::Watch(uint32_t Count) {
  {
    std::lock_guard lock(mutex_);
    wanted_ = Count;
    asked_ = true;
  }
  changed_.notify_all();
}

void CommGate::Unwatch() {
  std::lock_guard lock(mutex_);
  wanted_ = 0;
  asked_ = false;
}

bool CommGate::Lost() const {
  std::lock_guard lock(mutex_);
  return lost_;
}

}  // namespace vx

// ---------------------------------------------------------------------------
// TCommThread

TCommThread::TCommThread(vx::SerialPort* Port, std::shared_ptr<TMsgThread> Target,
                         vx::Event& Arrived)
    : hDevice(Port),
      msgThread_(std::move(Target)),
      arrived_(Arrived),
      handled_(std::make_shared<vx::CommGate>()) {}

void TCommThread::Start() {
  // The thread waits until its handle is stored: what it sets off may end up
  // stopping it, which reads that handle.
  auto stored = std::make_shared<vx::Event>(true);
  thread_ = std::thread([this, stored] {
    stored->Wait();
    Execute();
  });
  stored->Set();
}

TCommThread::~TCommThread() {
  Terminate();
  WaitFor();
}

void TCommThread::Terminate() {
  terminated_ = true;
  hDevice->Wake();
  handled_->Stop();
}

void TCommThread::WaitFor() {
  // Never waits for the main thread, so a plain join cannot block it for long.
  if (thread_.joinable()) thread_.join();
}

void TCommThread::Execute() {
  while (!terminated_) {
    uint32_t events = 0;
    const auto result = hDevice->WaitEvent(events);
    if (terminated_) break;
    if (result == vx::SerialPort::WaitResult::Lost) {
      msgThread_->Post({vx::CommMessage::PortLost, 0, nullptr});
      break;
    }
    if (result != vx::SerialPort::WaitResult::Event || events == 0) continue;
    handled_->Reset();
    msgThread_->Post({vx::CommMessage::ComEvent, events, handled_});
    // The next wait must see the queue after this event's bytes were read.
    WaitUntilHandled();
  }
}

void TCommThread::WaitUntilHandled() {
  while (const uint32_t count = handled_->WaitHandledOrWatch()) {
    // An unwatch wakes the port; a wake-up left over only makes the next event
    // wait look again.
    const auto result = hDevice->WaitForInput(count);
    handled_->Watched(result == vx::SerialPort::WaitResult::Lost);
    arrived_.Set();
  }
}

// ---------------------------------------------------------------------------
// TMsgThread

namespace {
thread_local TMsgThread* currentMsgThread = nullptr;
}

std::shared_ptr<TMsgThread> TMsgThread::Create(TvxCustomComm* AOwner) {
  std::shared_ptr<TMsgThread> thread(new TMsgThread(AOwner));
  // The thread keeps its object alive until it ends, also once released; it
  // starts once its handle is stored, which a release reads.
  auto stored = std::make_shared<vx::Event>(true);
  thread->thread_ = std::thread([self = thread, stored] {
    stored->Wait();
    self->Execute();
  });
  stored->Set();
  return thread;
}

TMsgThread::~TMsgThread() {
  if (thread_.joinable()) thread_.detach();
}

TMsgThread* TMsgThread::Current() {
  return currentMsgThread;
}

void TMsgThread::Post(vx::CommMessage Msg) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(Msg));
  }
  queued_.notify_one();
}

void TMsgThread::Terminate() {
  terminated_ = true;
  Post({vx::CommMessage::Quit, 0, nullptr});
}

void TMsgThread::WaitFor() {
  vx::WaitProcessing(finished_);
  if (thread_.joinable()) thread_.join();
}

void TMsgThread::Release() {
  if (thread_.joinable()) thread_.detach();
}

bool TMsgThread::IsBusyWithCaller() const {
  return currentMsgThread == this || (vx::MainThread::IsMainThread() && handingOver_);
}

void TMsgThread::HandOver(const std::function<void()>& fn) {
  vx::MainThread::Synchronize([&] {
    // A hand-over that arrives after the stop does nothing.
    if (terminated_) return;
    handingOver_ = true;
    // Hand-overs nest when a handler waits and the main loop runs meanwhile.
    struct Done {
      bool& flag;
      TMsgThread* outer;
      ~Done() {
        flag = false;
        currentMsgThread = outer;
      }
    } done{handingOver_, std::exchange(currentMsgThread, this)};
    fn();
  });
}

void TMsgThread::Execute() {
  currentMsgThread = this;
  for (;;) {
    vx::CommMessage msg;
    {
      std::unique_lock lock(mutex_);
      queued_.wait(lock, [this] { return !queue_.empty(); });
      msg = std::move(queue_.front());
      queue_.pop_front();
    }
    if (terminated_ || msg.kind == vx::CommMessage::Quit) {
      if (msg.Done) msg.Done->Set();
      break;
    }
    Dispatch(msg);
    if (msg.Done) msg.Done->Set();
  }
  // Nobody may wait for messages that will never be dealt with.
  std::lock_guard lock(mutex_);
  for (auto& left : queue_)
    if (left.Done) left.Done->Set();
  queue_.clear();
  finished_.Set();
}

void TMsgThread::Dispatch(const vx::CommMessage& Msg) {
  try {
    if (Msg.kind == vx::CommMessage::PortLost) {
      // Closing runs on the main thread whatever UseMainThread says: the listeners
      // and the keep-connection timer live there.
      HandOver([this] { Com->InternalClose(false); });
    } else if (Com->UseMainThread()) {
      HandOver([this, &Msg] { Com->HandleCommEvent(Msg); });
    } else {
      Com->HandleCommEvent(Msg);
    }
  } catch (...) {
    // The event path reports its own failures; nothing may end this thread early.
  }
}

// ---------------------------------------------------------------------------
// TvxCustomComm: the threads and the event path

void TvxCustomComm::StartThreadIO() {
  StopThreadIO();
  MsgThread = TMsgThread::Create(this);
  CommThread = std::make_unique<TCommThread>(port_.get(), MsgThread, rxArrived_);
  CommThread->Start();
}

void TvxCustomComm::StopThreadIO() {
  // Each thread is taken out of the component before it is waited for: the main
  // loop runs during the wait, and what it runs may stop or start threads here.
  if (const auto comm = std::move(CommThread)) {
    comm->Terminate();
    comm->WaitFor();
  }
  if (auto msg = std::move(MsgThread)) {
    msg->Terminate();
    // Stopped from its own work (a handler closed the port): waiting would wait
    // for ourselves. It ends as soon as that work returns, touching nothing of ours.
    if (msg->IsBusyWithCaller())
      retiredMsgThreads_.push_back(std::move(msg));
    else
      msg->WaitFor();
  }
  for (auto& thread : std::exchange(retiredMsgThreads_, {})) {
    if (thread->IsBusyWithCaller() && !destroying_) {
      retiredMsgThreads_.push_back(std::move(thread));
      continue;
    }
    // Destroyed from inside its work: it must end on its own.
    if (thread->IsBusyWithCaller())
      thread->Release();
    else
      thread->WaitFor();
  }
}

void TvxCustomComm::PortLost() {
  if (vx::MainThread::IsMainThread()) {
    InternalClose(false);
  } else if (TMsgThread* thread = TMsgThread::Current()) {
    thread->HandOver([this] { InternalClose(false); });
  }
}

void TvxCustomComm::HandleCommEvent(const vx::CommMessage& Msg) {
  if (Msg.kind != vx::CommMessage::ComEvent) return;
  const uint32_t mask = Msg.Mask;
  // After a handler ran: was the port closed, or the component destroyed? Once
  // this event's message thread is stopped nothing of the component may be
  // touched any more: the port may have been opened anew, with threads of its own.
  const std::weak_ptr<void> alive = LifeToken();
  auto closed = [this, &alive] {
    if (alive.expired()) return true;
    const TMsgThread* thread = TMsgThread::Current();
    return (thread && thread->Terminated()) || !IsOpen();
  };
  try {
    // The bytes stay alive while they are passed on, whatever the handlers do.
    const std::shared_ptr<std::vector<char>> buffer = glBuffer;
    if (closed() || !port_ || !buffer) return;
    uint32_t errors = 0;
    if (!port_->ClearError(&errors, &Stat)) return;
    // Every error at once is what a vanished device reports.
    if (errors ==
        (vx::CE_RXOVER | vx::CE_OVERRUN | vx::CE_RXPARITY | vx::CE_FRAME | vx::CE_BREAK)) {
      PortLost();
      return;
    }
    if (errors != 0) {
      DoCommError(errors, 0, TComStateFlags::FromBits(Stat.Flags));
      return;
    }

    TTraceStates event;
    if (mask & vx::EV_RXCHAR) {
      rxArrived_.Set();
      if (Stat.cbInQue > 0) {
        const TTraceStates states = TraceStates();
        const bool wanted = states.Contains(tsRxChar) || HasReceiver();
        // Each byte counts once: when first seen waiting, or when read, before it is
        // passed on. Those at the head of the queue may have been counted waiting.
        uint32_t counted = std::min(countedUnread_.load(), Stat.cbInQue);
        if (!wanted) {
          fTotalReceived += Stat.cbInQue - counted;
          countedUnread_ = Stat.cbInQue;
        } else {
          countedUnread_ = 0;
          const char eventChar = GetEventChar();
          do {
            const uint32_t n =
                std::min<uint32_t>(Stat.cbInQue, static_cast<uint32_t>(buffer->size()));
            uint32_t done = 0;
            if (!port_->ReadAvailable(buffer->data(), n, done) || done == 0) break;
            const uint32_t countedBefore = std::min(counted, done);
            counted -= countedBefore;
            fTotalReceived += done - countedBefore;
            // Linux has no event for the event character: it is looked for here.
            if (states.Contains(tsRxFlag) && std::memchr(buffer->data(), eventChar, done))
              event.Include(tsRxFlag);
            // Only what was read is passed on.
            DoDataReceived(buffer->data(), done);
            if (closed()) return;
            if (!port_->ClearError(nullptr, &Stat)) break;
          } while (Stat.cbInQue > 0);
        }
      }
    }

    if (mask & vx::EV_TXEMPTY) {
      if (RtsByHand()) SetStateRTS(false);
      const bool skip = DoAfterSend();
      if (closed()) return;
      if (TraceStates().Contains(tsTxEmpty) && !skip && fOnSent) fOnSent(this);
      if (closed()) return;
    }

    static constexpr struct {
      uint32_t bit;
      TTraceState state;
    } kLineEvents[] = {{vx::EV_RXFLAG, tsRxFlag}, {vx::EV_CTS, tsCTS},
                       {vx::EV_DSR, tsDSR},       {vx::EV_RLSD, tsRLSD},
                       {vx::EV_BREAK, tsBreak},   {vx::EV_ERR, tsErr},
                       {vx::EV_RING, tsRing},     {vx::EV_RX80FULL, tsRx80Full},
                       {vx::EV_EVENT1, tsEvent1}, {vx::EV_EVENT2, tsEvent2}};
    for (const auto& line : kLineEvents)
      if (mask & line.bit) event.Include(line.state);
    if (!event.Empty()) DoTraceState(this, event);
  } catch (const std::exception& e) {
    const int error = errno;
    try {
      DoFatalErrors(1, static_cast<uint32_t>(error), e.what(), true);
    } catch (...) {
    }
  } catch (...) {
    const int error = errno;
    try {
      DoFatalErrors(1, static_cast<uint32_t>(error), "Unknown error", true);
    } catch (...) {
    }
  }
}
