/*
 * Keeps one shared byte count in step with the bodies being read. Resize applies the change in a
 * body's size and, past the limit, takes back the bytes of other holds, longest idle first. A hold
 * is counted without the mutex until it reaches kTracked or meets a full budget; then it joins the
 * shared list.
 */
#include "platform/http/body_budget.hpp"

#include <utility>

namespace tidewell::platform::http {

BodyHold::BodyHold(std::shared_ptr<BodyBudget> budget, std::function<void()> shed)
    : budget_(std::move(budget)), shed_(std::move(shed)) {}

BodyHold::~BodyHold() {
  if (!tracked_) {
    budget_->used_.fetch_sub(bytes_, std::memory_order_relaxed);
    return;
  }
  std::lock_guard lock(budget_->mutex_);
  auto& holds = budget_->holds_;
  // The last hold fills the gap and learns its new index, so removal needs no search.
  holds[index_] = holds.back();
  holds[index_]->index_ = index_;
  holds.pop_back();
  budget_->used_.fetch_sub(bytes_, std::memory_order_relaxed);
}

bool BodyHold::Resize(std::uint64_t bytes) {
  BodyBudget& b = *budget_;
  // Small bodies only count: no lock on the way of most requests.
  if (!tracked_ && bytes < kTracked) {
    // Shrinking works through unsigned wrap-around: from 300 to 100 bytes, the sum drops by 200.
    std::uint64_t used = b.used_.fetch_add(bytes - bytes_, std::memory_order_relaxed) + bytes - bytes_;
    bytes_ = bytes;
    if (used <= b.limit_) return true;
  }
  std::vector<std::function<void()>> sheds;
  bool within = true;
  {
    std::lock_guard lock(b.mutex_);
    if (shedDone_) return false;
    if (!tracked_) {
      tracked_ = true;
      index_ = b.holds_.size();
      b.holds_.push_back(this);
    }
    std::uint64_t used =
        b.used_.fetch_add(bytes - bytes_, std::memory_order_relaxed) + bytes - bytes_;
    if (bytes > bytes_) lastArrival_ = ++b.clock_;
    bytes_ = bytes;
    while (used > b.limit_) {
      BodyHold* idlest = nullptr;
      for (BodyHold* h : b.holds_)
        if (h != this && !h->shedDone_ && !h->complete_ && h->bytes_ > 0 &&
            (!idlest || h->lastArrival_ < idlest->lastArrival_))
          idlest = h;
      if (!idlest) break;
      idlest->shedDone_ = true;
      used = b.used_.fetch_sub(idlest->bytes_, std::memory_order_relaxed) - idlest->bytes_;
      // Zeroed so that the shed hold's destructor does not subtract these bytes again.
      idlest->bytes_ = 0;
      sheds.push_back(idlest->shed_);
    }
    within = used <= b.limit_;
  }
  // Runs after the mutex is released, because a shed function that destroys a hold would lock it
  // again.
  for (auto& shed : sheds)
    if (shed) shed();
  return within;
}

void BodyHold::Complete() {
  if (!tracked_) {
    complete_ = true;
    return;
  }
  std::lock_guard lock(budget_->mutex_);
  complete_ = true;
}

}  // namespace tidewell::platform::http
