#pragma once
// The caller's records that a reply's context is built from, as the prompt and generate tests use them.

#include <string>
#include <utility>

#include "model/records.hpp"

namespace testsupport {

inline model::UserCustomStrategy Strategy(std::string key, std::string label, std::string description) {
  model::UserCustomStrategy s;
  s.strategy_key = std::move(key);
  s.label = std::move(label);
  s.description = std::move(description);
  s.is_active = true;
  return s;
}

// A profile whose custom context carries a style instruction, and a domain that is never part of it.
inline model::UserProductProfile Profile(bool active, std::string key_features) {
  model::UserProductProfile p;
  p.product_name = "Acme";
  p.tagline = "Rockets for all";
  p.key_features = std::move(key_features);
  p.custom_context = "IMMITATE STYLE: dry";
  p.domain = "acme.test";
  p.is_active = active;
  return p;
}

}  // namespace testsupport
