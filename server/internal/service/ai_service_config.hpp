#pragma once
// The settings of the model providers, read once at start with the server's other settings.

#include <functional>
#include <string>

#include "platform/breaker.hpp"

namespace service {

struct AIServiceConfig {
  // A provider exists only when its key is non-empty; an empty base address means its public API.
  std::string openai_api_key, openai_base_url;        // OPENAI_API_KEY, OPENAI_BASE_URL
  std::string anthropic_api_key, anthropic_base_url;  // ANTHROPIC_API_KEY, ANTHROPIC_BASE_URL
  std::string deepseek_api_key, deepseek_base_url;    // DEEPSEEK_API_KEY, DEEPSEEK_BASE_URL
  std::string gemini_api_key, gemini_base_url;        // GEMINI_API_KEY, GEMINI_BASE_URL
  std::string llm_provider;                           // LLM_PROVIDER; empty: "openai"
  std::string llm_model;                              // LLM_MODEL; empty: "gpt-4o-mini"
  // Clock of the breakers; unset means the steady clock.
  std::function<platform::CircuitBreaker::Clock::time_point()> clock;
};

}  // namespace service
