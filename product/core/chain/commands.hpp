// Slot commands: the one way into a running slot from another thread. Each slot has a channel
// of 8 queued commands, first in first out, with one sending end (kept by the chain's holder)
// and one receiving end (used only by the thread that runs the slot's stage, which drains it
// before every lane). Sending and draining are lock-free and allocate nothing.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <variant>

#include "core/chain/rack.hpp"
#include "core/chain/slot_effect.hpp"

namespace quimbo::core {

struct SetKnobs {
  std::array<float, kMaxKnobs> knob_values{};
  std::uint64_t knob_count = 0;  // at most 32
  float param_max = 1.0f;        // for effects whose build gives no knob scale
};
struct SetEnabled {
  bool enabled = true;
};
struct SetTempo {
  std::uint32_t tempo_bpm = 100;
};
struct PromoteRealtime {};
struct Reset {};

using SlotCommand = std::variant<SetKnobs, SetEnabled, SetTempo, PromoteRealtime, Reset>;

inline constexpr std::size_t kCommandCapacity = 8;

namespace detail {
// A single-producer single-consumer ring of 8 commands. The counters only grow; the producer
// owns `tail`, the consumer owns `head`.
struct CommandRing {
  alignas(64) std::atomic<std::uint64_t> head{0};
  alignas(64) std::atomic<std::uint64_t> tail{0};
  std::array<SlotCommand, kCommandCapacity> items{};
};
}  // namespace detail

enum class SendResult : std::uint8_t { Sent, Full };

// The sending end. A full channel refuses the command (the sender may retry after a lane).
class SlotSender {
 public:
  SlotSender() = default;
  [[nodiscard]] SendResult send(const SlotCommand& command);

 private:
  friend std::pair<SlotSender, class SlotReceiver> make_command_channel();
  explicit SlotSender(std::shared_ptr<detail::CommandRing> ring) : ring_(std::move(ring)) {}
  std::shared_ptr<detail::CommandRing> ring_;
};

// The receiving end; try_receive never waits.
class SlotReceiver {
 public:
  SlotReceiver() = default;
  bool try_receive(SlotCommand& out);

 private:
  friend std::pair<SlotSender, SlotReceiver> make_command_channel();
  explicit SlotReceiver(std::shared_ptr<detail::CommandRing> ring) : ring_(std::move(ring)) {}
  std::shared_ptr<detail::CommandRing> ring_;
};

std::pair<SlotSender, SlotReceiver> make_command_channel();

// One effect of a running chain. Touched only by the thread of its stage.
struct ChainSlot {
  std::unique_ptr<SlotEffect> instance;
  SlotReceiver commands;
  std::array<float, kMaxKnobs> knob_values{};
  std::uint64_t knob_count = 0;  // at most 32
  float param_max = 1.0f;        // 0 is stored as 1.0
  bool enabled = false;          // processes audio
  bool faulted = false;          // set for good when its output failed the sanity check
};

// Takes every queued command of the slot without waiting and applies it: SetEnabled, SetTempo,
// PromoteRealtime and Reset at once in arrival order, the last SetKnobs of the drain after them.
// Failures of the effect's handlers are discarded. Never throws.
void drain_commands(ChainSlot& slot) noexcept;

}  // namespace quimbo::core
