// A channel's ends let go of the shared state only after unlocking its mutex. Whichever end goes
// last frees the state, mutex and all; unlocking it after that writes into freed memory. The
// write happens inside the C library, where AddressSanitizer does not look, so this program
// watches for it itself: while a watch is on, operator delete keeps each freed block aside with a
// copy of its bytes instead of handing it back, and a block whose bytes differ from the copy when
// the watch ends was written after it was freed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/jobs/channel.hpp"

// The replacement allocator below pairs malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Each block carries its size in front of it, so that operator delete can copy it.
constexpr std::size_t kHeader = alignof(std::max_align_t);

struct KeptBlock {
  unsigned char* data = nullptr;
  std::size_t size = 0;
  unsigned char* copy = nullptr;
};

constexpr std::size_t kMaxKept = 64;
thread_local bool t_watching = false;
thread_local KeptBlock t_kept[kMaxKept];
thread_local std::size_t t_kept_count = 0;

unsigned char* block_base(void* p) { return static_cast<unsigned char*>(p) - kHeader; }

void release(void* p) {
  if (p == nullptr) return;
  unsigned char* base = block_base(p);
  if (t_watching && t_kept_count < kMaxKept) {
    std::size_t size;
    std::memcpy(&size, base, sizeof size);
    auto* copy = static_cast<unsigned char*>(std::malloc(size ? size : 1));
    if (copy != nullptr) {
      std::memcpy(copy, p, size);
      t_kept[t_kept_count++] = {static_cast<unsigned char*>(p), size, copy};
      return;
    }
  }
  std::free(base);
}

// What a watch saw: the blocks freed during it, and how many of them were written after.
struct WatchResult {
  std::vector<std::size_t> freed_sizes;
  int written_after_free = 0;
};

void begin_watch() {
  t_kept_count = 0;
  t_watching = true;
}

WatchResult end_watch() {
  t_watching = false;
  WatchResult r;
  r.freed_sizes.reserve(t_kept_count);
  for (std::size_t i = 0; i < t_kept_count; ++i) {
    const KeptBlock& b = t_kept[i];
    r.freed_sizes.push_back(b.size);
    if (std::memcmp(b.data, b.copy, b.size) != 0) ++r.written_after_free;
    std::free(b.copy);
    std::free(block_base(b.data));
  }
  t_kept_count = 0;
  return r;
}

}  // namespace

void* operator new(std::size_t n) {
  if (auto* base = static_cast<unsigned char*>(std::malloc(kHeader + n))) {
    std::memcpy(base, &n, sizeof n);
    return base + kHeader;
  }
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace quimbo::app {
namespace {

struct Ends {
  std::optional<ChannelSender<std::string>> tx, second;
  std::optional<ChannelReceiver<std::string>> rx;
};

TEST(ChannelLifetime, TheEndThatGoesLastFreesTheStateAfterUnlockingIt) {
  struct Case {
    const char* name;
    void (*before)(Ends&);  // drops every end but the last
    void (*last)(Ends&);    // drops the last end, under the watch
  };
  const Case cases[] = {
      {"the receiver goes last (a worker that ended)", [](Ends& e) { e.tx.reset(); }, [](Ends& e) { e.rx.reset(); }},
      {"the receiver goes last with a message unread",
       [](Ends& e) {
         ASSERT_TRUE(e.tx->send(std::string(64, 'm')));
         e.tx.reset();
       },
       [](Ends& e) { e.rx.reset(); }},
      {"the receiver is assigned over", [](Ends& e) { e.tx.reset(); }, [](Ends& e) { *e.rx = {}; }},
      {"the sender goes last (a dropped job)", [](Ends& e) { e.rx.reset(); }, [](Ends& e) { e.tx.reset(); }},
      {"the sender is assigned over", [](Ends& e) { e.rx.reset(); }, [](Ends& e) { *e.tx = {}; }},
      {"a shared sender goes last",
       [](Ends& e) {
         e.second = e.tx->share();
         e.tx.reset();
         e.rx.reset();
       },
       [](Ends& e) { e.second.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ends e;
    auto [tx, rx] = make_channel<std::string>();
    e.tx.emplace(std::move(tx));
    e.rx.emplace(std::move(rx));
    c.before(e);
    begin_watch();
    c.last(e);
    const WatchResult w = end_watch();
    bool state_freed = false;
    for (std::size_t size : w.freed_sizes) state_freed |= size >= sizeof(ChannelShared<std::string>);
    EXPECT_TRUE(state_freed) << "the last end frees the shared state";
    EXPECT_EQ(w.written_after_free, 0) << "a freed block was written: its mutex was unlocked after the free";
  }
}

}  // namespace
}  // namespace quimbo::app
