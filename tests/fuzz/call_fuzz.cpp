// A page call as the bridge receives it: the envelope text decoded into a
// name and arguments, then the argument readers the commands use, on the
// keys the call itself names and on fixed ones.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "src/dispatch/dispatch.hpp"
#include "src/state/settings.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

// The path fields of a job record, as the record decoders read them.
uc::Result<std::vector<std::string>> read_path_fields(const uc::Json& j) {
  std::vector<std::string> out{TRY(uc::field_path(j, "folder"))};
  for (auto& d : TRY(uc::field_path_list(j, "drives"))) out.push_back(std::move(d));
  if (auto t = TRY(uc::field_opt_path(j, "tools_folder"))) out.push_back(std::move(*t));
  return out;
}

void read_args(const std::string& name, const app::CallArgs& args, const std::vector<std::string>& keys) {
  app::Args a(name, args);
  for (const auto& k : keys) {
    (void)a.text(k);
    (void)a.opt_text(k);
    (void)a.opt_bool(k);
    // A path never reaches a command with a NUL in it, which would name a
    // shorter path to the system.
    if (auto p = a.path(k); p.ok()) FUZZ_CHECK(p->find('\0') == std::string::npos, *p);
    if (auto p = a.opt_path(k); p.ok() && *p) FUZZ_CHECK((*p)->find('\0') == std::string::npos, **p);
    auto paths = a.record<std::vector<std::string>>(k, read_path_fields);
    if (paths.ok())
      for (const auto& p : *paths) FUZZ_CHECK(p.find('\0') == std::string::npos, p);
    (void)a.text_list(k);
    auto r = a.rating(k);
    if (r.ok()) FUZZ_CHECK(*r >= 0 && *r <= 255, std::to_string(*r));
    (void)a.record<app::JobInfo>(k, app::job_from_json);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = app::parse_call_text(text);
  if (!parsed.ok()) return 0;
  for (auto form : {app::BytesForm::ByteArray, app::BytesForm::Text}) {
    auto call = app::decode_call(uc::Json(*parsed), form);
    if (!call.ok()) {
      FUZZ_CHECK(!call.error().text().empty(), "an empty error text");
      continue;
    }
    std::vector<std::string> keys = {"folder", "path", "paths", "rating", "includeRaw", "args", ""};
    if (const auto* j = std::get_if<uc::Json>(&call->args); j && j->is_object()) {
      for (auto it = j->begin(); it != j->end() && keys.size() < 16; ++it) keys.push_back(it.key());
      (void)uc::dump_json(*j);
    }
    read_args(call->name, call->args, keys);
  }
  return 0;
}
