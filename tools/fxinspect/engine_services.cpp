/*
 * Turns the service census of a module into JSON and keeps running totals over all modules. Each
 * add() runs the census on one world, returns that module's report and folds the same counts into
 * the rows and counters of the object. summary() then formats what has accumulated, so it belongs
 * after the last add(). Both write service numbers in the same form, so entries can be matched
 * between them.
 */
#include "engine_services.hpp"

#include <cstdio>

#include "emu/effect/service_census.hpp"

namespace fxinspect {

namespace {

namespace qe = quimbo::emu;
using Json = nlohmann::ordered_json;

const char* table_name(qe::ServiceTable t) {
  switch (t) {
    case qe::ServiceTable::State: return "state";
    case qe::ServiceTable::Zdl: return "zdl";
    case qe::ServiceTable::Zd2: return "zd2";
  }
  return "?";
}

// State and ZDL numbers are decimal (the number in the name); ZD2 slots are byte offsets.
std::string number_text(const qe::ServiceId& id) {
  // Sixteen bytes hold the longest 32-bit result, ten characters plus the terminator. The number
  // 28 prints as "0x1c" for ZD2 and as "28" for the other tables.
  char buf[16];
  std::snprintf(buf, sizeof buf, id.table == qe::ServiceTable::Zd2 ? "0x%x" : "%u", id.number);
  return buf;
}

}  // namespace

Json ServiceTotals::add(const std::string& module, qe::EffectWorld& world, bool& ok) {
  const qe::ServiceCensus c = qe::census_services(world);
  ++modules_;
  Json out = Json::object();
  out["init"] = !c.has_init ? Json(nullptr) : c.init_error ? Json(*c.init_error) : Json("ok");
  // Null when the module has no such entry or its init failed; otherwise the error text or "ok".
  out["on"] = !c.has_onf || (c.has_init && c.init_error) ? Json(nullptr) : c.on_error ? Json(*c.on_error) : Json("ok");
  out["state_routines"] = c.state_routines;
  // has_value() adds 0 or 1, so these count modules, not errors.
  init_failed_ += c.init_error.has_value();
  on_failed_ += c.on_error.has_value();
  Json calls = Json::array();
  for (const qe::ServiceCallCount& s : c.calls) {
    calls.push_back(Json{{"table", table_name(s.id.table)},
                         {"number", number_text(s.id)},
                         {"name", s.entry},
                         {"handler", s.id.handler_name},
                         {"calls", s.calls},
                         {"fallbacks", s.fallbacks}});
    // The entry name is part of the key, so one number seen under two names gets two rows.
    Row& r = rows_[{int(s.id.table), s.id.number, s.entry}];
    r.name = s.entry;
    r.handler = std::string(s.id.handler_name);
    ++r.modules;
    r.calls += s.calls;
    r.fallback_calls += s.fallbacks;
    // Adds one per entry with any fallback. Entries with 5 calls and 2 fallbacks, then 3 calls and
    // none, give 8 calls, 2 fallback calls and 1 fallback module.
    r.fallback_modules += s.fallbacks != 0;
  }
  out["services"] = calls;
  Json unknown = Json::array(), reads = Json::array();
  for (const qe::UnknownServiceCall& u : c.unknown) {
    const qe::ServiceId id{u.table, u.number, {}};
    Json item{{"table", table_name(u.table)}, {"number", number_text(id)}, {"phase", u.phase}};
    if (!u.called) {
      // A read of the word alone: module code may hold data there; reported, not an error.
      reads.push_back(item);
      continue;
    }
    unknown.push_back(item);
    // Added after the copy into this module's own list, so only the list across modules carries
    // the module name.
    item["module"] = module;
    unknown_.push_back(item);
    ok = false;
  }
  out["unknown_services"] = unknown;
  out["unbound_words_read"] = reads;
  return out;
}

// Recovers the table and number from the row key, because a row itself stores neither.
Json ServiceTotals::summary() const {
  Json rows = Json::array();
  for (const auto& [key, r] : rows_) {
    char number[16];
    std::snprintf(number, sizeof number, std::get<0>(key) == int(qe::ServiceTable::Zd2) ? "0x%x" : "%u",
                  std::get<1>(key));
    rows.push_back(Json{{"table", table_name(qe::ServiceTable(std::get<0>(key)))},
                        {"number", number},
                        {"name", r.name},
                        {"handler", r.handler},
                        {"modules", r.modules},
                        {"calls", r.calls},
                        {"fallback_modules", r.fallback_modules},
                        {"fallback_calls", r.fallback_calls}});
  }
  return Json{{"service_census", Json{{"modules", modules_},
                                      {"init_failed", init_failed_},
                                      {"on_failed", on_failed_},
                                      {"services", rows},
                                      {"unknown_services", unknown_}}}};
}

}  // namespace fxinspect
