// The request record's decoding on any body: a record read without error is written and
// read back to the same record; both reading modes agree on a whole text; an unmarshal
// that fails leaves the receiver as it was; validation names exactly the unset fields.
#include "swagger_gen/models/notification_request.hpp"

#include "fuzz_check.hpp"

using tidewell::models::DecodeMode;
using tidewell::models::DecodeNotificationRequest;
using tidewell::models::NotificationRequest;

namespace {

bool same(const NotificationRequest& a, const NotificationRequest& b) {
  return a.Message == b.Message && a.Recipient == b.Recipient && a.Subject == b.Subject;
}

void checkRecord(const NotificationRequest& record) {
  const auto bytes = record.MarshalBinary();
  FUZZ_CHECK(bytes.has_value());
  NotificationRequest back{"old", "old", "old"};
  FUZZ_CHECK(back.UnmarshalBinary(*bytes).has_value());
  FUZZ_CHECK(same(back, record));

  const auto invalid = record.Validate();
  const std::size_t unset = (record.Message ? 0 : 1) + (record.Recipient ? 0 : 1);
  FUZZ_CHECK(invalid.has_value() == (unset > 0));
  if (invalid) FUZZ_CHECK(invalid->errors.size() == unset);
  (void)tidewell::models::RenderNotificationRequest(record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tidewell::fuzz::AsText(data, size);
  const auto whole = DecodeNotificationRequest(text, DecodeMode::WholeText);
  const auto first = DecodeNotificationRequest(text, DecodeMode::FirstValue);
  if (whole.read) {
    FUZZ_CHECK(first.read.has_value());
    FUZZ_CHECK(same(whole.record, first.record));
    checkRecord(whole.record);
  }
  if (first.read) checkRecord(first.record);

  const NotificationRequest before{"kept", std::nullopt, "kept"};
  NotificationRequest receiver = before;
  if (!receiver.UnmarshalBinary(text)) FUZZ_CHECK(same(receiver, before));
  return 0;
}
