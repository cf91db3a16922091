#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

namespace velmora {

// The request bodies that a listener holds at once, whatever the number of
// connections: a body that does not fit is refused before it is read.
class BodyBudget {
  public:
    // What one request holds of the budget, given back when it is dropped.
    class Reservation {
      public:
        Reservation() = default;
        Reservation(Reservation&& other) noexcept
            : budget_(std::exchange(other.budget_, nullptr)), bytes_(other.bytes_) {}
        Reservation& operator=(Reservation&& other) noexcept {
            std::swap(budget_, other.budget_);
            std::swap(bytes_, other.bytes_);
            return *this;
        }
        ~Reservation() {
            if (budget_) {
                budget_->used_ -= bytes_;
            }
        }

      private:
        friend class BodyBudget;
        BodyBudget* budget_ = nullptr;
        std::size_t bytes_ = 0;
    };

    explicit BodyBudget(std::size_t total) : total_(total) {}
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;

    // Adds `bytes` to what `reservation` holds (which must be of this
    // budget or of none); false, with nothing taken, when they do not fit.
    bool take(Reservation& reservation, std::size_t bytes) {
        std::size_t used = used_.load();
        do {
            if (bytes > total_ - used) {
                return false;
            }
        } while (!used_.compare_exchange_weak(used, used + bytes));
        reservation.budget_ = this;
        reservation.bytes_ += bytes;
        return true;
    }

    std::size_t used() const { return used_.load(); }

  private:
    const std::size_t total_;
    std::atomic<std::size_t> used_{0};
};

}  // namespace velmora
