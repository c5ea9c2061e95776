// Placeholder until the decoder lands.
#include "orvelagent/protocol.h"

namespace orvelagent {
struct RequestDecoder::Impl {};
// impl_ stays null; every query below answers from constants.
RequestDecoder::RequestDecoder() : impl_(nullptr) {}
RequestDecoder::~RequestDecoder() = default;
// Any bytes fed, or the end of the stream, give kFailed.
RequestDecoder::State RequestDecoder::Feed(std::string_view) { return State::kFailed; }
RequestDecoder::State RequestDecoder::Finish() { return State::kFailed; }
RequestDecoder::State RequestDecoder::state() const { return State::kFailed; }
const request& RequestDecoder::result() const {
  // A default request shared by every decoder.
  static request r;
  return r;
}
// Both entry points refuse every request with the same text.
Result<request> DecodeRequest(std::string_view) { return Status::Error("invalid request"); }
Result<request> ReadRequest(int, std::chrono::steady_clock::time_point) {
  return Status::Error("invalid request");
}
// Its argument is ignored.
std::string EncodeResponse(const response&) { return "{}\n"; }
Status WriteLine(int, std::string_view, std::optional<std::chrono::steady_clock::time_point>) {
  return Status();
}
// OK keeps its default of false and Action stays empty; only Error is set.
response Refusal(std::string error) {
  response r;
  r.Error = std::move(error);
  return r;
}
}  // namespace orvelagent
