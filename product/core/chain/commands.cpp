/*
 * Carries commands from a sending thread to the thread that runs a slot, then applies them to the
 * slot's effect. Sending and receiving touch only a shared ring; draining empties that ring and
 * changes the slot, holding knob values back until the queue is empty. Both ends share ownership
 * of the ring, so it lives until the last of them is gone.
 */
#include "core/chain/commands.hpp"

#include <algorithm>
#include <span>

#include "core/wavefront/realtime.hpp"

namespace quimbo::core {

std::pair<SlotSender, SlotReceiver> make_command_channel() {
  auto ring = std::make_shared<detail::CommandRing>();
  return {SlotSender(ring), SlotReceiver(ring)};
}

SendResult SlotSender::send(const SlotCommand& command) {
  if (!ring_) return SendResult::Full;  // a sender without a channel takes nothing
  detail::CommandRing& r = *ring_;
  const std::uint64_t tail = r.tail.load(std::memory_order_relaxed);
  const std::uint64_t head = r.head.load(std::memory_order_acquire);
  // The difference is the number of queued commands: tail 11 and head 3 make 8, which is full.
  // With head 4 there is room, and the command goes into cell 11 % 8 = 3.
  if (tail - head >= kCommandCapacity) return SendResult::Full;
  r.items[tail % kCommandCapacity] = command;
  // Release order publishes the item written above. It pairs with the acquire load of tail in
  // try_receive, so the receiver never sees the new count before the command itself.
  r.tail.store(tail + 1, std::memory_order_release);
  return SendResult::Sent;
}

bool SlotReceiver::try_receive(SlotCommand& out) {
  if (!ring_) return false;
  detail::CommandRing& r = *ring_;
  const std::uint64_t head = r.head.load(std::memory_order_relaxed);
  const std::uint64_t tail = r.tail.load(std::memory_order_acquire);
  if (head == tail) return false;
  out = r.items[head % kCommandCapacity];
  // Moving head hands the cell back to the sender, so the copy into out has to be finished first.
  r.head.store(head + 1, std::memory_order_release);
  return true;
}

namespace {

std::span<const float> knob_span(const std::array<float, kMaxKnobs>& values, std::uint64_t count) {
  return {values.data(), static_cast<std::size_t>(std::min<std::uint64_t>(count, kMaxKnobs))};
}

void apply_reset(ChainSlot& slot) {
  SlotEffect& fx = *slot.instance;
  if (!fx.reinit()) return;  // freshly reset, knobs not written again
  // The knob handlers run after the slot's remembered values are back in the effect, and the
  // on/off state follows them.
  fx.write_knobs(knob_span(slot.knob_values, slot.knob_count), slot.param_max);
  fx.run_knob_handlers();
  (void)fx.switch_onf(slot.enabled);
}

void apply_tempo(ChainSlot& slot, std::uint32_t bpm) {
  SlotEffect& fx = *slot.instance;
  // An unchanged tempo returns early, which spares a run of every knob handler; 0 and 1000 are
  // ignored.
  if (bpm < 1 || bpm > 999 || bpm == fx.tempo_bpm()) return;
  fx.set_tempo_bpm(bpm);
  fx.run_knob_handlers();
}

void apply_knobs(ChainSlot& slot, const SetKnobs& k) {
  SlotEffect& fx = *slot.instance;
  const float scale = k.param_max == 0.0f ? 1.0f : k.param_max;
  fx.write_knobs(knob_span(k.knob_values, k.knob_count), scale);
  fx.run_knob_handlers();
  // Remembered for a later Reset. If a call above throws, the slot keeps its earlier values.
  slot.knob_values = k.knob_values;
  slot.knob_count = std::min<std::uint64_t>(k.knob_count, kMaxKnobs);
  slot.param_max = scale;
}

}  // namespace

void drain_commands(ChainSlot& slot) noexcept {
  SlotCommand command;
  SetKnobs knobs;
  bool have_knobs = false;
  while (slot.commands.try_receive(command)) {
    try {
      switch (command.index()) {
        case 0:
          // Later values overwrite earlier ones, so the handlers run once for a burst of knob
          // changes. A Reset in the same drain still replays the slot's older values, and these go
          // on top afterwards.
          knobs = std::get<SetKnobs>(command);
          have_knobs = true;
          break;
        case 1: slot.enabled = std::get<SetEnabled>(command).enabled; break;
        case 2:
          if (slot.instance) apply_tempo(slot, std::get<SetTempo>(command).tempo_bpm);
          break;
        case 3: promote_thread_pro_audio(); break;
        case 4:
          if (slot.instance) apply_reset(slot);
          break;
      }
    } catch (...) {
      // A command whose effect call threw is dropped like any other failed handler.
    }
  }
  if (have_knobs && slot.instance) {
    try {
      apply_knobs(slot, knobs);
    } catch (...) {
    }
  }
}

}  // namespace quimbo::core
