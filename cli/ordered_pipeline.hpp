// Blocks transformed on several threads and consumed in the order they were pushed.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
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
    for (std::size_t w = 0; w < std::max<std::size_t>(workers, 1); ++w) {
      workers_.emplace_back([this] { work(); });
    }
    consumer_ = std::thread([this] { drain(); });
  }

  ordered_pipeline(const ordered_pipeline&) = delete;
  ordered_pipeline& operator=(const ordered_pipeline&) = delete;

  ~ordered_pipeline() { finish(); }

  // Queues a block; waits while max_in_flight blocks are pending.
  void push(Block block) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [this] { return tasks_.size() < max_in_flight_; });
    tasks_.push_back(task{std::move(block), std::nullopt});
    work_ready_.notify_one();
  }

  // Waits for every block to be consumed and stops the threads. Returns true when every
  // `consume` returned true.
  bool finish() {
    {
      std::lock_guard lock(mutex_);
      if (finished_) return all_consumed_;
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

 private:
  struct task {
    Block block;
    std::optional<Product> product;
  };

  void work() {
    std::unique_lock lock(mutex_);
    while (true) {
      work_ready_.wait(lock, [this] { return next_to_take_ - first_seq_ < tasks_.size() || closing_; });
      if (next_to_take_ - first_seq_ >= tasks_.size()) return;   // closing, nothing left
      const std::uint64_t seq = next_to_take_++;
      Block block = std::move(tasks_[seq - first_seq_].block);
      lock.unlock();
      Product product = transform_(block);
      lock.lock();
      tasks_[seq - first_seq_].product = std::move(product);
      done_ready_.notify_all();
    }
  }

  void drain() {
    std::unique_lock lock(mutex_);
    while (true) {
      done_ready_.wait(lock, [this] {
        return (!tasks_.empty() && tasks_.front().product) || (closing_ && tasks_.empty());
      });
      if (tasks_.empty()) return;
      Product product = std::move(*tasks_.front().product);
      const bool keep_going = all_consumed_;
      lock.unlock();
      const bool consumed = keep_going && consume_(product);
      lock.lock();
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
  std::vector<std::thread> workers_;
  std::thread consumer_;
};

}  // namespace quillmoss::cli
