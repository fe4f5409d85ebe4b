// Keyed ordered task pool.
#include "net/keyed_task_pool.h"

#include <cstdio>
#include <new>
#include <random>
#include <thread>

#include "foundation/clock.h"
#include "foundation/log.h"

namespace Brennick {

namespace {

// A drained key's entry lives this long without new tasks before it goes.
constexpr uint32_t kDrainedAge = 600;
// Keys with at least this backlog (and not retrying) go to the front of the
// ready list so that they drain first.
constexpr size_t kFrontBacklog = 129;

uint32_t processor_count() {
  // hardware_concurrency may report 0 when it is unknown, and one queue is still kept then.
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

uint32_t random_start(uint32_t count) {
  // Each thread has one generator, seeded from its thread id, so pool threads begin their scan at
  // different queues instead of all contending for the same first queue.
  thread_local std::minstd_rand generator{static_cast<uint32_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()))};
  return static_cast<uint32_t>(generator() % count);
}

}  // namespace

CSThreadPool::CSThreadPool(uint32_t queue_count)
    : queue_count_(queue_count ? queue_count : processor_count()) {
  block_monitor_ = 1;
  // A busy or blocked key holds at most 1600 queued tasks; put_task applies the limit.
  queue_limit_ = 1600;
  for (uint32_t i = 0; i < queue_count_; ++i) queues_.push_back(std::make_unique<CTaskQueue>());
}

CSThreadPool::~CSThreadPool() {
  if (running_.load()) stop();
}

void CSThreadPool::set_sink(const ISTaskSink& sink) {
  // The callbacks and the user pointer are copied, so the sink object itself need not outlive this
  // call.
  sink_.user = sink.user;
  sink_.run = sink.run;
  sink_.discard = sink.discard;
  sink_.filter = sink.filter;
  sink_.choose = sink.choose;
}

uint32_t CSThreadPool::queue_of(int64_t key) const {
  // Only the low 32 bits, taken as signed, pick the queue. With 4 queues, key 0x100000005 goes to
  // queue 1, and a low word of 0xFFFFFFFF gives -1, whose remainder -1 becomes queue 1.
  int64_t low = static_cast<int32_t>(static_cast<uint32_t>(key));
  int64_t index = low % static_cast<int64_t>(queue_count_);
  return static_cast<uint32_t>(index < 0 ? -index : index);
}

task_args CSThreadPool::make_args(int64_t key, void* task) {
  task_args args;
  args.key = key;
  args.index = 0;
  args.user = sink_.user;
  args.task = task;
  // The lambda captures the pool, so the args are only usable while the pool lives.
  args.keep_running = [this] { return keep_running(); };
  return args;
}

void CSThreadPool::discard_task(int64_t key, void* task) {
  if (!sink_.discard) return;
  task_args args = make_args(key, task);
  sink_.discard(&args);
}

int CSThreadPool::put_task(const task_args& args, uint32_t queue) {
  if (args.key == 0 || !args.task || !running_.load() || stopping_.load() || queue >= queue_count_) return -1;
  int result = 0;
  {
    CTaskQueue& q = *queues_[queue];
    AutoLock hold(&q.lock);
    key_entry* entry = nullptr;
    bool limited = true;
    if (auto it = q.busy.find(args.key); it != q.busy.end()) {
      entry = &it->second;
    } else if (auto it = q.block.find(args.key); it != q.block.end()) {
      entry = &it->second;
    } else if (auto it = q.wait.find(args.key); it != q.wait.end()) {
      entry = &it->second;
      limited = false;  // a key nobody runs yet has no limit
    }
    if (entry) {
      if (entry->closing) {
        result = kKeyedPutClosing;
      } else if (queue_limit_ != 0 && entry->tasks.size() >= queue_limit_ && !args.final && limited) {
        result = kKeyedPutFull;
      } else {
        // This is reached only while closing is 0, so it just records whether this put was the
        // final one.
        entry->closing = args.final ? 1 : 0;
        entry->tasks.push_back(args.task);
        ++q.put_all;
      }
    } else {
      try {
        key_entry fresh;
        fresh.closing = args.final ? 1 : 0;
        fresh.tasks.push_back(args.task);
        q.wait.emplace(args.key, std::move(fresh));
        ++q.put_all;
      } catch (const std::bad_alloc&) {
        result = kKeyedPutNotStored;
      }
    }
  }
  // A worker is woken only for a stored task, after the queue lock is released.
  if (result == 0) wake_one();
  return result;
}

bool CSThreadPool::run_next(CThread* thread) {
  const uint32_t start = random_start(queue_count_);
  for (uint32_t step = 0; step < queue_count_; ++step) {
    if (pick_and_run(thread, (start + step) % queue_count_)) return true;
  }
  return false;
}

bool CSThreadPool::pick_and_run(CThread* thread, uint32_t queue) {
  CTaskQueue& q = *queues_[queue];
  int64_t key = 0;
  std::vector<int64_t> blocked;
  int64_t noted = 0;
  {
    AutoLock hold(&q.lock);
    // Work is taken in this order: keys in the ready list, drained keys with new tasks, keys never
    // run, and last the blocked keys.
    if (!q.ready.empty()) {
      key = q.ready.front();
      q.ready.pop_front();
      // Claimed here, under the lock: a second thread reaching the same key
      // finds it owned and leaves it alone.
      auto it = q.busy.find(key);
      // A stale ready entry still returns true, so run_next does not go on to other queues on this
      // call.
      if (it == q.busy.end() || it->second.state != key_entry::kDrained || it->second.owner ||
          it->second.tasks.empty())
        return true;
      it->second.owner = thread;
      hold.release();
      run_key(thread, key, queue);
      return true;
    }
    // A drained key with new tasks stays in the busy map and only gets an owner.
    if (!q.drained.empty() && scan_drained(q, true, &key, nullptr) == 0) {
      q.busy[key].owner = thread;
      hold.release();
      run_key(thread, key, queue);
      return true;
    }
    if (!q.wait.empty()) {
      auto node = q.wait.extract(q.wait.begin());
      key = node.key();
      node.mapped().owner = thread;
      q.busy.insert(std::move(node));
      hold.release();
      run_key(thread, key, queue);
      return true;
    }
    if (q.block.empty()) return false;
    const uint32_t now = tick_count();
    blocked.reserve(q.block.size());
    for (auto& [blocked_key, entry] : q.block) {
      blocked.push_back(blocked_key);
      // noted is the first blocked key, in map order, blocked for at least retry_age_ ms. The tick
      // difference is unsigned, so a wrapped counter still gives the right age.
      if (noted == 0 && static_cast<uint32_t>(now - entry.blocked_since) >= retry_age_) noted = blocked_key;
    }
  }
  int64_t chosen = noted;
  // The callback sees the list without the lock and may pick the first key whatever its age. When
  // neither it nor the age test picks, chosen stays 0 and nothing runs.
  if (sink_.choose && sink_.choose(&blocked, sink_.user) == 0) chosen = blocked.front();
  if (chosen <= 0) return false;
  {
    AutoLock hold(&q.lock);
    auto it = q.block.find(chosen);
    // Between the two locked sections another thread may have taken or discarded the key.
    if (it == q.block.end()) return false;
    auto node = q.block.extract(it);
    node.mapped().owner = thread;
    q.busy.insert(std::move(node));
  }
  run_key(thread, chosen, queue);
  return true;
}

void CSThreadPool::run_key(CThread* thread, int64_t key, uint32_t queue) {
  CTaskQueue& q = *queues_[queue];
  bool first = true;
  for (;;) {
    const uint32_t pass_start = tick_count();
    void* task = nullptr;
    uint32_t retry = 0;
    size_t backlog = 0;
    {
      AutoLock hold(&q.lock);
      auto it = q.busy.find(key);
      if (it == q.busy.end() || it->second.owner != thread) return;
      key_entry& entry = it->second;
      if (stopping_.load() || entry.tasks.empty()) {
        // Hand the key back as drained: a later scan erases it after its
        // age, or gives it to a thread when tasks arrive.
        entry.state = key_entry::kDrained;
        entry.owner = nullptr;
        entry.last_change = pass_start;
        q.drained.push_back(key);
        return;
      }
      // Reaching a later pass means the previous task finished without 111, so the retry series
      // ends.
      if (!first) entry.retry = 0;
      task = entry.tasks.front();
      retry = entry.retry;
      backlog = entry.tasks.size();
      entry.state = key_entry::kRunning;
      entry.tasks.pop_front();
      entry.last_change = pass_start;
      // fin_all counts a task when it is taken, including one the filter then drops, and is taken
      // back below if the task answers 111.
      ++q.fin_all;
    }
    first = false;
    task_args args = make_args(key, task);

    // Only a retried task is offered to filter, and only when more than filter_threshold_ tasks
    // were queued for the key, this one included.
    if (retry > 0 && backlog > filter_threshold_ && sink_.filter && sink_.filter(&args) == 0) {
      discard_task(key, task);
      continue;
    }

    thread->scratch.clear();
    thread->task_start = tick_count();
    pool_run_context context;
    context.scratch = &thread->scratch;
    // With no run callback, every task counts as done with 0.
    const int result = sink_.run ? sink_.run(&args, &context) : 0;

    if (result == kKeyedWouldBlock) {
      bool parked = false;
      {
        AutoLock hold(&q.lock);
        auto it = q.busy.find(key);
        if (it != q.busy.end() && it->second.owner == thread) {
          key_entry& entry = it->second;
          entry.state = key_entry::kBlocked;
          entry.retry = retry + 1;
          // blocked_since marks the first 111 of a series, so the age test in pick_and_run
          // measures the whole series, not the last attempt.
          if (retry == 0) entry.blocked_since = pass_start;
          // The same task goes back to the front, which keeps the key's put order.
          entry.tasks.push_front(task);
          entry.owner = nullptr;
          q.block.insert(q.busy.extract(it));
          --q.fin_all;
          parked = true;
        }
      }
      if (!parked) {
        // The key was discarded or given to another owner while the task ran, so the task goes to
        // discard instead of being lost.
        discard_task(key, task);
      } else if (retry > retry_limit_) {
        // Tells the owner the key stays blocked, so it can give up on it.
        thread->scratch.clear();
        args.task = nullptr;
        pool_run_context again;
        again.scratch = &thread->scratch;
        // Past retry_limit_ the owner gets a null-task call after each further 111; with the limit
        // at 32 this starts at the 34th consecutive 111.
        if (sink_.run) sink_.run(&args, &again);
      }
      return;
    }
    // Stopping ends the loop after the current task, and the remaining tasks stay with the drained
    // key.
    if (stopping_.load() || !running_.load()) {
      AutoLock hold(&q.lock);
      auto it = q.busy.find(key);
      if (it != q.busy.end() && it->second.owner == thread) {
        it->second.state = key_entry::kDrained;
        it->second.owner = nullptr;
        it->second.last_change = tick_count();
        q.drained.push_back(key);
      }
      return;
    }
  }
}

int CSThreadPool::scan_drained(CTaskQueue& q, bool finding, int64_t* found, int* count) {
  const uint32_t now = tick_count();
  int counted = 0;
  for (auto it = q.drained.begin(); it != q.drained.end();) {
    const int64_t key = *it;
    auto entry = q.busy.find(key);
    // The drained list may hold ids of keys since erased, re-owned or rerun, and these are dropped
    // from it.
    if (entry == q.busy.end() || entry->second.state != key_entry::kDrained || entry->second.owner) {
      it = q.drained.erase(it);
      continue;
    }
    key_entry& e = entry->second;
    if (!e.tasks.empty()) {
      if (finding) {
        if (found) *found = key;
        return 0;
      }
      ++counted;
      // A key with at least 129 tasks and no pending retry goes to the front, so 200 queued tasks
      // jump ahead while 50 join the back.
      if (e.tasks.size() < kFrontBacklog || e.retry != 0)
        q.ready.push_back(key);
      else
        q.ready.push_front(key);
      it = q.drained.erase(it);
      continue;
    }
    // An empty drained key is erased once 600 ms have passed since its last change. Until then a
    // new put finds it in busy and reuses the entry.
    if (static_cast<uint32_t>(now - e.last_change) < kDrainedAge) {
      ++it;
      continue;
    }
    q.busy.erase(entry);
    it = q.drained.erase(it);
  }
  if (count) *count = counted;
  return (!finding && counted > 0) ? 0 : 2017;
}

int CSThreadPool::queue_pending(uint32_t queue) {
  CTaskQueue& q = *queues_[queue];
  AutoLock hold(&q.lock);
  q.peak_wait = std::max<uint32_t>(q.peak_wait, static_cast<uint32_t>(q.wait.size()));
  q.peak_busy = std::max<uint32_t>(q.peak_busy, static_cast<uint32_t>(q.busy.size()));
  q.peak_block = std::max<uint32_t>(q.peak_block, static_cast<uint32_t>(q.block.size()));
  // wait and block add at most 1 each, however many keys they hold. Drained keys are counted and
  // moved to ready only when ready is empty.
  int result = (q.wait.empty() ? 0 : 1) + (q.block.empty() ? 0 : 1);
  if (q.ready.empty()) {
    int counted = 0;
    scan_drained(q, false, nullptr, &counted);
    result += counted;
  }
  return result;
}

int CSThreadPool::pending() {
  for (uint32_t i = 0; i < queue_count_; ++i) {
    int result = queue_pending(i);
    // The scan stops at the first queue with work, so the answer is that queue's count, not a
    // total.
    if (result != 0) return result;
  }
  return 0;
}

int CSThreadPool::discard(int64_t key, void* /*task*/) {
  CTaskQueue& q = *queues_[queue_of(key)];
  std::deque<void*> tasks;
  {
    AutoLock hold(&q.lock);
    auto take = [&](std::unordered_map<int64_t, key_entry>& map) {
      auto it = map.find(key);
      if (it == map.end()) return false;
      // The tasks are taken out under the lock and discarded after it is released, so the discard
      // callback runs without the queue lock.
      tasks.swap(it->second.tasks);
      // Erasing a busy key that a thread owns makes that thread's next lookup in run_key fail, so
      // it stops taking tasks.
      map.erase(it);
      return true;
    };
    if (!take(q.block) && !take(q.busy) && !take(q.wait)) return -1;
    q.del_all += static_cast<uint32_t>(tasks.size());
  }
  for (void* task : tasks) discard_task(key, task);
  return 0;
}

void CSThreadPool::clear() {
  std::vector<int64_t> keys;
  for (auto& queue : queues_) {
    AutoLock hold(&queue->lock);
    for (auto& [key, entry] : queue->busy) keys.push_back(key);
    for (auto& [key, entry] : queue->wait) keys.push_back(key);
    for (auto& [key, entry] : queue->block) keys.push_back(key);
  }
  // Keys are gathered first and then dropped one by one, so a key put in between is not dropped.
  for (int64_t key : keys) discard(key, nullptr);
}

std::string CSThreadPool::queue_status() {
  auto longest = [](const std::unordered_map<int64_t, key_entry>& map) {
    size_t result = 0;
    for (auto& [key, entry] : map) result = std::max(result, entry.tasks.size());
    return result;
  };
  std::string text;
  char line[192];
  const char* labels[3] = {"task_wait ", "task_busy ", "task_block"};
  for (int kind = 0; kind < 3; ++kind) {
    for (uint32_t i = 0; i < queue_count_; ++i) {
      CTaskQueue& q = *queues_[i];
      AutoLock hold(&q.lock);
      const auto& map = kind == 0 ? q.wait : kind == 1 ? q.busy : q.block;
      const uint32_t peak = kind == 0 ? q.peak_wait : kind == 1 ? q.peak_busy : q.peak_block;
      std::snprintf(line, sizeof line, "    %s      : idx=%u, peak=%u, count=%zu, que_max=%zu\r\n", labels[kind], i,
                    peak, map.size(), longest(map));
      text += line;
    }
  }
  // cur_all is the number of tasks still queued in all three maps.
  totals all = sum();
  std::snprintf(line, sizeof line, "    task_deque      : put_all=%llu, fin_all=%llu, del_all=%llu, cur_all=%llu\r\n\r\n",
                static_cast<unsigned long long>(all.put_all), static_cast<unsigned long long>(all.fin_all),
                static_cast<unsigned long long>(all.del_all), static_cast<unsigned long long>(all.cur_all));
  text += line;
  return text;
}

CSThreadPool::totals CSThreadPool::sum() {
  totals all;
  for (auto& queue : queues_) {
    AutoLock hold(&queue->lock);
    all.put_all += queue->put_all;
    all.fin_all += queue->fin_all;
    all.del_all += queue->del_all;
    all.wait += queue->wait.size();
    all.busy += queue->busy.size();
    all.block += queue->block.size();
    for (auto* map : {&queue->wait, &queue->busy, &queue->block})
      for (auto& [key, entry] : *map) all.cur_all += entry.tasks.size();
  }
  return all;
}

}  // namespace Brennick
