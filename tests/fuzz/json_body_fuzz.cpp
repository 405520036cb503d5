// JSON request bodies: the content-type check, the body's state, and every
// body record a handler reads.
//
// FuzzInput: the body's state on the first line ("0" whole, "1" over the
// limit, "2" cut by a read error), the Content-Type value on the second,
// then the body.
//
// Invariants: refusals have the status their cause calls for (415 without
// a JSON type, 413 over the limit, 400 for a read error or bad syntax, 422
// for data that does not fit); an optional body is none exactly when the
// required read refuses; an accepted record writes and reads back to the
// same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json_record.hpp"
#include "tests/support/fuzz_input.hpp"
#include "tests/support/temp_dir.hpp"
#include "server/handlers/request_records.hpp"
#include "server/http/extract.hpp"
#include "server/http/request.hpp"

namespace quillet::fuzz {

using test_support::fuzz_check;
using test_support::fuzz_fail;
using test_support::FuzzInput;
using test_support::TempDir;
namespace {

namespace http = server::http;

template <class T>
void read_as(const http::Request& request) {
  const auto record = http::read_json_body<T>(request);
  fuzz_check(record.has_value() == http::read_optional_json_body<T>(request).has_value(),
        "the optional body disagrees with the required one");

  const std::string* type = request.headers.find("content-type");
  std::uint16_t status = 0;  // what the refusal must be; 0 for none
  if (!http::is_json_content_type(*type)) {
    status = 415;
  } else if (request.body_state == http::BodyState::OverLimit) {
    status = 413;
  } else if (request.body_state == http::BodyState::ReadError) {
    status = 400;
  } else if (auto direct = core::read_json_record<T>(request.body, {.allow_trailing = true}); !direct) {
    status = direct.error().kind == core::JsonErrorKind::Syntax ? 400 : 422;
  }
  if (!record) {
    fuzz_check(record.error().status == status, "a refusal with the wrong status");
    fuzz_check(!record.error().text.empty(), "a refusal without a text");
    return;
  }
  fuzz_check(status == 0, "a body accepted that should be refused");
  const auto written = core::write_json_record(*record);
  fuzz_check(written.has_value(), "an accepted body does not write");
  const auto again = core::read_json_record<T>(*written);
  fuzz_check(again.has_value(), "an accepted body's text does not read back");
  const auto rewritten = core::write_json_record(*again);
  fuzz_check(rewritten.has_value() && *rewritten == *written, "an accepted body changes when written again");
}

}  // namespace
}  // namespace quillet::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillet::fuzz;
  namespace http = quillet::server::http;
  namespace handlers = quillet::server::handlers;
  FuzzInput input(data, size);
  http::Request request;
  request.method = "POST";
  request.target = "/api/v1/x";
  const std::string_view state = input.until('\n');
  if (state == "1") {
    request.body_state = http::BodyState::OverLimit;
  } else if (state == "2") {
    request.body_state = http::BodyState::ReadError;
    request.body_error = "connection reset";
  }
  request.headers.add("content-type", std::string(input.until('\n')));
  request.body = std::string(input.rest());

  read_as<handlers::PairConfirmBody>(request);
  read_as<handlers::PairRequestBody>(request);
  read_as<handlers::AdminCode>(request);
  read_as<handlers::DeleteBody>(request);
  read_as<handlers::RenameBody>(request);
  read_as<handlers::CreateFolderBody>(request);
  return 0;
}
