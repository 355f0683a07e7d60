#include "platform/http/body_budget.hpp"

#include <utility>

namespace tidewell::platform::http {

std::uint64_t BodyBudget::Used() const {
  std::lock_guard lock(mutex_);
  return used_;
}

BodyHold::BodyHold(std::shared_ptr<BodyBudget> budget, std::function<void()> shed)
    : budget_(std::move(budget)), shed_(std::move(shed)) {
  std::lock_guard lock(budget_->mutex_);
  index_ = budget_->holds_.size();
  budget_->holds_.push_back(this);
}

BodyHold::~BodyHold() {
  std::lock_guard lock(budget_->mutex_);
  auto& holds = budget_->holds_;
  holds[index_] = holds.back();
  holds[index_]->index_ = index_;
  holds.pop_back();
  budget_->used_ -= bytes_;
}

bool BodyHold::Resize(std::uint64_t bytes) {
  std::vector<std::function<void()>> sheds;
  bool within = true;
  {
    std::lock_guard lock(budget_->mutex_);
    BodyBudget& b = *budget_;
    if (shedDone_) return false;
    b.used_ = b.used_ - bytes_ + bytes;
    if (bytes > bytes_) lastArrival_ = ++b.clock_;
    bytes_ = bytes;
    while (b.used_ > b.limit_) {
      BodyHold* idlest = nullptr;
      for (BodyHold* h : b.holds_)
        if (h != this && !h->shedDone_ && !h->complete_ && h->bytes_ > 0 &&
            (!idlest || h->lastArrival_ < idlest->lastArrival_))
          idlest = h;
      if (!idlest) break;
      idlest->shedDone_ = true;
      b.used_ -= idlest->bytes_;
      idlest->bytes_ = 0;
      sheds.push_back(idlest->shed_);
    }
    within = b.used_ <= b.limit_;
  }
  for (auto& shed : sheds)
    if (shed) shed();
  return within;
}

void BodyHold::Complete() {
  std::lock_guard lock(budget_->mutex_);
  complete_ = true;
}

}  // namespace tidewell::platform::http
