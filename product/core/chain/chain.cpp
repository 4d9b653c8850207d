/*
 * Builds a chain of effect slots split into stages and runs audio through it in waves. build_chain
 * loads one slot per row, partitions the slots in order, gives every stage but the last a thread
 * and leaves the last to the caller. run_wave fills the shared ring, publishes a new generation to
 * wake the threads, runs the last stage itself and copies the ring back. render_interleaved cuts a
 * stereo buffer into such waves. Once stop has run, the shared state is gone and run_wave must not
 * be called.
 */
#include "core/chain/chain.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "core/chain/partition.hpp"
#include "core/wavefront/realtime.hpp"

namespace quimbo::core {
namespace {

// Turns the exception std::thread throws when no thread can be started into an error text that
// build_chain can return.
std::expected<std::thread, std::string> plain_thread(std::move_only_function<void()> body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Caps the knob count at kMaxKnobs and replaces a parameter maximum of 0 with 1. The slot starts
// enabled only when its body is both switched on and live.
ChainSlot make_chain_slot(SlotBody body, SlotReceiver receiver) {
  ChainSlot slot;
  slot.instance = std::move(body.instance);
  slot.commands = std::move(receiver);
  slot.knob_values = body.knob_values;
  slot.knob_count = std::min<std::uint64_t>(body.knob_count, kMaxKnobs);
  slot.param_max = body.param_max == 0.0f ? 1.0f : body.param_max;
  slot.enabled = body.switched_on && body.live;
  slot.faulted = false;
  return slot;
}

}  // namespace

Chain& Chain::operator=(Chain&& other) noexcept {
  if (this != &other) {
    // This chain's threads have to be joined before threads_ is overwritten, because destroying a
    // joinable std::thread ends the program.
    stop();
    last_stage_ = std::move(other.last_stage_);
    senders_ = std::move(other.senders_);
    threads_ = std::move(other.threads_);
    stage_sizes_ = std::move(other.stage_sizes_);
    // The move leaves the other chain's pointer null, so its destructor finds nothing to stop.
    shared_ = std::move(other.shared_);
    last_stage_index_ = other.last_stage_index_;
    slot_count_ = other.slot_count_;
    stage_count_ = other.stage_count_;
    generation_ = other.generation_;
  }
  return *this;
}

Chain::~Chain() { stop(); }

// A park lock that cannot be taken here is a broken invariant; publish() is noexcept, so the
// program stops rather than risk a lost wake-up.
void Chain::publish() noexcept {
  // The release store makes the ring, counters and lane count written before it visible to a stage
  // thread that acquires this generation.
  shared_->generation.store(++generation_, std::memory_order_release);
  {
    // Taking and dropping the park lock orders this publication before any stage thread's
    // check under the lock; a thread already parked is woken by the word below.
    std::lock_guard lock(shared_->park_lock);
  }
  shared_->wake.fetch_add(1, std::memory_order_release);
  shared_->wake.notify_all();
}

void Chain::stop() noexcept {
  if (!shared_) return;
  // Set before the new generation is released, so a thread that acquires that generation also sees
  // the stop flag.
  shared_->stop.store(true, std::memory_order_relaxed);
  shared_->generation.store(++generation_, std::memory_order_release);
  try {
    std::lock_guard lock(shared_->park_lock);
  } catch (...) {
    // Not an error at the stop: the wake word below still changes.
  }
  shared_->wake.fetch_add(1, std::memory_order_release);
  shared_->wake.notify_all();
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  shared_.reset();
  last_stage_.slots.clear();
  senders_.clear();
  stage_sizes_.clear();
}

void Chain::run_wave(std::span<Lane> lanes) {
  WavefrontShared& shared = *shared_;
  while (!lanes.empty()) {
    // Longer input runs as several waves: with a ring of 64 lanes, 150 lanes go through as 64, 64
    // and 22.
    const std::size_t w = std::min(kRingCapacity, lanes.size());
    std::copy_n(lanes.begin(), w, shared.ring.begin());
    // Relaxed stores are enough for the counters and the lane count, because publish releases them
    // together with the generation.
    for (std::size_t s = 0; s < shared.counter_count; ++s)
      shared.counters[s].lanes.store(0, std::memory_order_relaxed);
    shared.lanes_in_wave.store(w, std::memory_order_relaxed);
    publish();
    // The calling thread does the last stage's work, so a chain of one stage needs no other
    // thread.
    run_stage(last_stage_, shared, last_stage_index_);
    std::copy_n(shared.ring.begin(), w, lanes.begin());
    lanes = lanes.subspan(w);
  }
}

std::expected<Chain, std::string> build_chain(std::vector<RackRow> rows,
                                              std::span<const import::CatalogEntry> library,
                                              LoadConfig config, const SlotLoader& load,
                                              const ChainOptions& options) {
  // Compatibility is on for each load, whatever the caller set; config is a copy, so the caller's
  // own value stays.
  config.use_compat = true;
  const std::size_t n = rows.size();
  std::vector<SlotBody> bodies;
  std::vector<double> weights;
  bodies.reserve(n);
  weights.reserve(n);
  for (RackRow& row : rows) {
    // Checked before the library is indexed. Returning here or on a load error drops the bodies
    // loaded so far, and no thread exists yet.
    if (row.effect_index >= library.size()) {
      char text[80];
      std::snprintf(text, sizeof text, "effect index %llu is not in the library",
                    static_cast<unsigned long long>(row.effect_index));
      return std::unexpected(std::string(text));
    }
    const import::CatalogEntry& entry = library[row.effect_index];
    clamp_knobs(row.knobs, entry.knobs);
    auto loaded = load(row.effect_index, entry, row.knobs, config);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    SlotBody& body = loaded->body;
    // A disabled row is still loaded and keeps its slot, then is switched off. Its footswitch
    // handler runs only on a live instance whose footswitch works; a false result or an exception
    // marks the footswitch as failed without failing the build.
    if (!row.enabled && body.switched_on) {
      body.switched_on = false;
      if (body.footswitch_ok && body.live && !body.footswitch_failed && body.instance) {
        bool ok = false;
        try {
          ok = body.instance->switch_onf(false);
        } catch (...) {
        }
        if (!ok) body.footswitch_failed = true;
      }
    }
    bodies.push_back(std::move(body));
    weights.push_back(loaded->row.cost_weight);
  }

  const unsigned processors = options.processors ? options.processors : logical_processor_count();
  const std::size_t k_planned = chain_stage_count(n, processors);

  Chain chain;
  chain.slot_count_ = n;
  std::vector<ChainSlot> slots;
  slots.reserve(n);
  for (SlotBody& body : bodies) {
    // Senders are stored in row order, so senders_[i] reaches the slot of row i whichever stage it
    // ends up in.
    auto [sender, receiver] = make_command_channel();
    chain.senders_.push_back(std::move(sender));
    slots.push_back(make_chain_slot(std::move(body), std::move(receiver)));
  }
  bodies.clear();

  // An infinite weight can leave a stage empty; such a stage is not formed.
  std::vector<std::size_t> sizes = partition_stages(weights, k_planned);
  std::erase(sizes, std::size_t{0});
  std::vector<WavefrontStage> stages;
  std::size_t next = 0;
  for (std::size_t size : sizes) {
    WavefrontStage stage;
    // next carries on across stages, which keeps the rack order: sizes 2, 1 and 3 take slots 0-1,
    // 2 and 3-5.
    for (std::size_t i = 0; i < size; ++i) stage.slots.push_back(std::move(slots[next++]));
    stages.push_back(std::move(stage));
  }
  if (stages.empty()) stages.emplace_back();  // no slots: one empty stage run by the driver
  const std::size_t k = stages.size();
  // For an empty rack this list is empty although stage_count_ is 1.
  chain.stage_sizes_ = std::move(sizes);
  chain.stage_count_ = k;
  chain.last_stage_index_ = static_cast<std::uint32_t>(k - 1);
  // Needed before the first spawn: each task copies this pointer, and stop returns without joining
  // while it is null.
  chain.shared_ = std::make_shared<WavefrontShared>(k);
  chain.last_stage_ = std::move(stages.back());
  stages.pop_back();

  const ThreadSpawner& spawn = options.spawn ? options.spawn : ThreadSpawner(plain_thread);
  chain.threads_.reserve(stages.size());
  for (std::size_t s = 0; s < stages.size(); ++s) {
    StageTask task{std::move(stages[s]), chain.shared_, static_cast<std::uint32_t>(s),
                   static_cast<std::uint32_t>(k), false};
    auto thread = spawn([task = std::move(task)]() mutable { wavefront_worker(std::move(task)); });
    if (!thread) {
      char text[64];
      std::snprintf(text, sizeof text, "failed to spawn thread for stage %zu: ", s);
      // The chain's destructor stops and joins the threads already running.
      return std::unexpected(text + thread.error());
    }
    chain.threads_.push_back(std::move(*thread));
  }
  return chain;
}

void render_interleaved(Chain& chain, std::span<const float> in, std::vector<float>& out) {
  constexpr std::size_t kChunk = kRingCapacity * kLaneFrames;  // 512 frames
  std::array<Lane, kRingCapacity> lanes;
  // A frame is two samples, so an odd last sample is ignored.
  const std::size_t frames = in.size() / 2;
  out.reserve(out.size() + 2 * frames);
  for (std::size_t start = 0; start < frames; start += kChunk) {
    const std::size_t chunk = std::min(kChunk, frames - start);
    // Rounds up to whole lanes: 20 frames need (20 + 7) / 8 = 3 lanes, and the last 4 frames of
    // the third are filled with silence.
    const std::size_t count = (chunk + kLaneFrames - 1) / kLaneFrames;
    for (std::size_t j = 0; j < count; ++j) {
      Lane& lane = lanes[j];
      for (std::size_t f = 0; f < kLaneFrames; ++f) {
        const std::size_t frame = 8 * j + f;
        const bool inside = frame < chunk;
        lane.left(f) = inside ? in[2 * (start + frame)] : 0.0f;
        lane.right(f) = inside ? in[2 * (start + frame) + 1] : 0.0f;
      }
    }
    chain.run_wave(std::span<Lane>(lanes.data(), count));
    for (std::size_t j = 0; j < count; ++j) {
      // Drops the padding again: for 20 frames the third lane keeps min(8, 20 - 16) = 4. The
      // effects have still processed those silent frames, so a later call on the same chain
      // continues after them.
      const std::size_t keep = std::min(kLaneFrames, chunk - 8 * j);
      for (std::size_t f = 0; f < keep; ++f) {
        out.push_back(lanes[j].left(f));
        out.push_back(lanes[j].right(f));
      }
    }
  }
}

}  // namespace quimbo::core
