// fxinspect engine --services: the service census of each module (which host services its
// init and switch-on call, how often, and how many of those calls fell back because no firmware
// world is attached), and the census over all modules given.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "emu/effect/world.hpp"

namespace fxinspect {

// The totals over modules, per service.
class ServiceTotals {
 public:
  // Runs the census on WORLD, adds it to the totals and returns the module's part of the
  // report. OK becomes false when the module calls a service the tables do not know.
  nlohmann::ordered_json add(const std::string& module, quimbo::emu::EffectWorld& world, bool& ok);
  // One object: per service number the modules that call it and those calls' fallbacks, and
  // every unknown service call by module.
  nlohmann::ordered_json summary() const;

 private:
  struct Row {
    std::string name;
    std::string handler;
    std::uint64_t modules = 0;
    std::uint64_t calls = 0;
    std::uint64_t fallback_calls = 0;
    std::uint64_t fallback_modules = 0;
  };
  std::map<std::tuple<int, std::uint32_t, std::string>, Row> rows_;
  nlohmann::ordered_json unknown_ = nlohmann::ordered_json::array();
  std::uint64_t modules_ = 0;
  std::uint64_t init_failed_ = 0;
  std::uint64_t on_failed_ = 0;
};

}  // namespace fxinspect
