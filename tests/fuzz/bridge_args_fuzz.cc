// The argument text of a bridge call comes from the window's page: decoding it must never crash
// or throw, and the reply writer must turn any text into a JSON string that reads back as that
// text whenever it was valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/bridge_args.h"
#include "app/bridge_json.h"
#include "tests/fuzz/fuzz_input.h"

using brelvane::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brelvane;
  const std::string_view text = fuzz::inputText(data, size);

  Result<BridgeArgs> args = BridgeArgs::Parse(text);
  if (args) {
    Result<TypedArgs> typed = DecodeTypedArgs(*args, "fuzz");
    check(typed.ok() || typed.error().starts_with("bad "));
    (void)DecodeLogFilter(*args);
    (void)DecodeRuleKind(*args);
  }

  std::string written;
  JsonWriter(written).String(text);
  nlohmann::json parsed = nlohmann::json::parse(written, nullptr, false);
  check(parsed.is_string());
  // Valid UTF-8 reads back unchanged.
  std::string reencoded = nlohmann::json(std::string(text))
                              .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (reencoded.find("\xEF\xBF\xBD") == std::string::npos) {
    check(parsed.get<std::string>() == text);
  }
  return 0;
}
