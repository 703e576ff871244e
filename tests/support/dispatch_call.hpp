// One page call through the dispatcher, as the shell makes it, waited for.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <utility>

#include "src/dispatch/dispatch.hpp"

namespace support {

// The call's answer; a test failure, and an empty answer, when none comes
// within 10 s.
inline app::Answer dispatch_and_wait(app::App& a, const std::string& name, app::CallArgs args) {
  std::promise<app::Answer> p;
  auto f = p.get_future();
  app::Call c{name, std::move(args), [&p](app::Answer ans) { p.set_value(std::move(ans)); }};
  app::dispatch_page_call(a, std::move(c));
  if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "no answer for " << name;
    return {};
  }
  return f.get();
}

}  // namespace support
