// Blocks transformed on several threads and consumed in the order they were pushed.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/cores.hpp"

namespace quillmoss::cli {

// Returns the number of transforming threads for this machine: every core but the model's,
// at most 8 (past that a 1000-year CSV run no longer gets faster), at least one. The consumer
// thread is not counted: it mostly waits on the system's writes.
inline std::size_t default_worker_count() {
  const std::size_t cores = engine::usable_cores();
  return cores > 2 ? std::min<std::size_t>(cores - 1, 8) : 1;
}

// Lets the caller (the model) run ahead while `transform` turns each pushed block into a product
// on `workers` threads and one more thread hands the products to `consume` in push order.
// At most `max_in_flight` blocks wait at once, so memory stays bounded however long the run.
// After the first `consume` that returns false the later products are dropped; finish() tells.
// Goes on with fewer workers when the system starts fewer threads, and transforms and consumes
// each block within push() when not one worker and the consumer can start.
//   ordered_pipeline<rows, std::string> p(format, write, 4, 16);
//   p.push(rows1); p.push(rows2); bool written = p.finish();   // write(text1), write(text2)
template <class Block, class Product>
class ordered_pipeline {
 public:
  ordered_pipeline(std::function<Product(Block&)> transform, std::function<bool(Product&)> consume,
                   std::size_t workers, std::size_t max_in_flight)
      : transform_(std::move(transform)),
        consume_(std::move(consume)),
        max_in_flight_(std::max<std::size_t>(max_in_flight, 1)) {
    try {
      for (std::size_t w = 0; w < std::max<std::size_t>(workers, 1); ++w) {
        workers_.push_back(engine::start_thread([this] { work(); }));
      }
    } catch (const std::system_error&) {
      // The workers started so far do the work.
    }
    try {
      if (!workers_.empty()) consumer_ = engine::start_thread([this] { drain(); });
    } catch (const std::system_error&) {
      stop_workers();
    }
    within_push_ = workers_.empty();
  }

  ordered_pipeline(const ordered_pipeline&) = delete;
  ordered_pipeline& operator=(const ordered_pipeline&) = delete;

  ~ordered_pipeline() { stop(); }

  // Queues a block; waits while max_in_flight blocks are pending.
  void push(Block block) {
    if (within_push_) {
      if (all_consumed_) {
        Product product = transform_(block);
        all_consumed_ = consume_(product);
      }
      return;
    }
    std::unique_lock lock(mutex_);
    room_.wait(lock, [this] { return tasks_.size() < max_in_flight_; });
    tasks_.push_back(task{std::move(block), std::nullopt});
    work_ready_.notify_one();
  }

  // Waits for every block to be consumed and stops the threads. Returns true when every
  // `consume` returned true. Rethrows the first exception of a `transform` or `consume` on
  // the threads (such as std::bad_alloc), whose block and the later ones were dropped.
  bool finish() {
    const bool consumed = stop();
    if (failure_) std::rethrow_exception(failure_);
    return consumed;
  }

 private:
  struct task {
    Block block;
    std::optional<Product> product;
    bool done = false;   // transformed, or its transform threw (no product)
  };

  bool stop() {
    {
      std::lock_guard lock(mutex_);
      if (finished_ || within_push_) return all_consumed_;
      closing_ = true;
    }
    work_ready_.notify_all();
    done_ready_.notify_all();
    for (std::thread& t : workers_) t.join();
    consumer_.join();
    std::lock_guard lock(mutex_);
    finished_ = true;
    return all_consumed_;
  }

  // Ends the started workers when the consumer cannot start; nothing was pushed yet.
  void stop_workers() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    work_ready_.notify_all();
    for (std::thread& t : workers_) t.join();
    workers_.clear();
  }

  void work() {
    std::unique_lock lock(mutex_);
    while (true) {
      work_ready_.wait(lock, [this] { return next_to_take_ - first_seq_ < tasks_.size() || closing_; });
      if (next_to_take_ - first_seq_ >= tasks_.size()) return;   // closing, nothing left
      const std::uint64_t seq = next_to_take_++;
      Block block = std::move(tasks_[seq - first_seq_].block);
      lock.unlock();
      std::optional<Product> product;
      std::exception_ptr thrown;
      try {
        product = transform_(block);
      } catch (...) {
        thrown = std::current_exception();
      }
      lock.lock();
      if (thrown && !failure_) failure_ = thrown;
      tasks_[seq - first_seq_].product = std::move(product);
      tasks_[seq - first_seq_].done = true;
      done_ready_.notify_all();
    }
  }

  void drain() {
    std::unique_lock lock(mutex_);
    while (true) {
      done_ready_.wait(lock, [this] {
        return (!tasks_.empty() && tasks_.front().done) || (closing_ && tasks_.empty());
      });
      if (tasks_.empty()) return;
      std::optional<Product> product = std::move(tasks_.front().product);
      const bool keep_going = all_consumed_ && product.has_value();
      lock.unlock();
      bool consumed = false;
      std::exception_ptr thrown;
      try {
        consumed = keep_going && consume_(*product);
      } catch (...) {
        thrown = std::current_exception();
      }
      lock.lock();
      if (thrown && !failure_) failure_ = thrown;
      if (!consumed) all_consumed_ = false;
      tasks_.pop_front();
      ++first_seq_;
      room_.notify_one();
    }
  }

  std::function<Product(Block&)> transform_;
  std::function<bool(Product&)> consume_;
  std::size_t max_in_flight_;
  std::mutex mutex_;
  std::condition_variable work_ready_;   // a block waits for a worker, or closing
  std::condition_variable done_ready_;   // a product waits for the consumer, or closing
  std::condition_variable room_;         // a slot is free for push
  std::deque<task> tasks_;               // pushed, not yet consumed; front has seq first_seq_
  std::uint64_t first_seq_ = 0;
  std::uint64_t next_to_take_ = 0;
  bool closing_ = false;
  bool finished_ = false;
  bool all_consumed_ = true;
  bool within_push_ = false;             // no threads could start: push() does the work
  std::exception_ptr failure_;           // the first exception on a thread
  std::vector<std::thread> workers_;
  std::thread consumer_;
};

}  // namespace quillmoss::cli
