#pragma once

namespace velto {

// A running subscription to one source of change events, which calls back on a thread of its own.
// cancel() ends it: once cancel returns, no callback of the subscription is running or will run
// again. Called from within one of its own callbacks, cancel cannot wait for that callback, which is
// then the last one. Cancelling twice is harmless; destroying a subscription cancels it.
class ChangeSubscription {
  public:
    virtual ~ChangeSubscription() = default;
    virtual void cancel() = 0;
};

}  // namespace velto
