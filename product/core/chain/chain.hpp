// The running chain: the rack's effects loaded into slots, split into contiguous stages, one
// thread for every stage but the last, which the holder of the chain runs itself in run_wave.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/chain/commands.hpp"
#include "core/chain/rack.hpp"
#include "import/catalog.hpp"
#include "core/wavefront/wavefront.hpp"

namespace quimbo::core {

// Loads one rack row's effect into a slot: the effect index, its catalogue entry, the row's
// knob values and the load settings, giving a loaded slot or the load's error text.
using SlotLoader = std::function<std::expected<LoadedSlot, std::string>(
    std::uint64_t effect_index, const import::CatalogEntry& entry, std::span<const float> knobs,
    const LoadConfig& config)>;

// Starts a thread running `body`, or says why it could not.
using ThreadSpawner =
    std::function<std::expected<std::thread, std::string>(std::move_only_function<void()> body)>;

struct ChainOptions {
  unsigned processors = 0;  // logical processors to plan for; 0 asks the system
  ThreadSpawner spawn;      // empty: a plain std::thread
};

class Chain {
 public:
  Chain(Chain&& other) noexcept = default;
  Chain& operator=(Chain&& other) noexcept;
  ~Chain();  // stops and joins the stage threads

  // Pushes the lanes through every stage in waves of at most 64 and leaves each replaced by
  // its output. Only the holder calls it; calls do not overlap. Allocates nothing.
  void run_wave(std::span<Lane> lanes);

  std::size_t slot_count() const { return slot_count_; }
  std::size_t stage_count() const { return stage_count_; }
  const std::vector<std::size_t>& stage_sizes() const { return stage_sizes_; }
  std::size_t thread_count() const { return threads_.size(); }
  std::uint64_t generation() const { return generation_; }
  // The sending ends of the slots' command channels, in rack order.
  std::span<SlotSender> senders() { return senders_; }

 private:
  friend std::expected<Chain, std::string> build_chain(std::vector<RackRow>,
                                                       std::span<const import::CatalogEntry>,
                                                       LoadConfig, const SlotLoader&,
                                                       const ChainOptions&);
  Chain() = default;
  void stop() noexcept;
  void publish() noexcept;

  WavefrontStage last_stage_;
  std::vector<SlotSender> senders_;
  std::vector<std::thread> threads_;
  std::vector<std::size_t> stage_sizes_;
  std::shared_ptr<WavefrontShared> shared_;
  std::uint32_t last_stage_index_ = 0;
  std::size_t slot_count_ = 0;
  std::size_t stage_count_ = 1;
  std::uint64_t generation_ = 0;
};

// Builds the running chain of `rows` (consumed, in rack order) over the catalogue entries of
// `library`: loads every row (always with the compatibility table consulted), switches off the
// slots of disabled rows, balances the stages by cost weight and starts the stage threads.
// Fails with "effect index {} is not in the library", the loader's error text, or the reason a
// stage thread could not be started; on failure no thread is left running and everything loaded
// is released.
std::expected<Chain, std::string> build_chain(std::vector<RackRow> rows,
                                              std::span<const import::CatalogEntry> library,
                                              LoadConfig config, const SlotLoader& load,
                                              const ChainOptions& options = {});

// What the render worker does with a chain: cuts interleaved stereo input into chunks of 512
// frames, one wave each, and appends the output frames as interleaved pairs (as many frames as
// went in). `in` holds whole frames.
void render_interleaved(Chain& chain, std::span<const float> in, std::vector<float>& out);

}  // namespace quimbo::core
