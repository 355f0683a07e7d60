/*
 * Copies the text members of a parsed JSON object into fields that the caller describes by key and
 * target pointer. Values go straight to their targets as the members are walked, so a caller that
 * must keep old values on failure passes temporaries.
 */
#include "swagger_gen/models/record_reading.hpp"

#include <boost/json/object.hpp>

#include "platform/json/json_reader.hpp"
#include "platform/text/ascii.hpp"

namespace tidewell::models {
namespace {

// The exact pass covers all fields before the folded one starts, so an exact match wins over an
// earlier field that differs only in case.
const TextField* fieldFor(std::string_view key, std::span<const TextField> fields) {
  for (const auto& f : fields) {
    if (f.key == key) return &f;
  }
  for (const auto& f : fields) {
    if (platform::text::EqualsIgnoreCase(f.key, key)) return &f;
  }
  return nullptr;
}

}  // namespace

Status ReadTextFields(const boost::json::value& value, std::string_view recordName,
                      std::span<const TextField> fields) {
  if (value.is_null()) return {};
  if (!value.is_object()) {
    return Fail("json: cannot unmarshal " + std::string(platform::json::KindName(value)) +
                " into value of type " + std::string(recordName));
  }
  Status read;
  for (const auto& member : value.get_object()) {
    const TextField* field = fieldFor(member.key(), fields);
    if (field == nullptr) continue;
    const auto& v = member.value();
    if (v.is_string()) {
      std::string text(v.get_string());
      if (field->nullable != nullptr) {
        *field->nullable = std::move(text);
      } else {
        *field->plain = std::move(text);
      }
    } else if (v.is_null()) {
      // A later null undoes an earlier text: {"code":"1","Code":null} leaves the field unset.
      if (field->nullable != nullptr) field->nullable->reset();
    } else if (read) {
      // Reached only while `read` still holds success, which keeps the first mismatch as the one
      // reported.
      read = Fail("json: cannot unmarshal " + std::string(platform::json::KindName(v)) +
                  " into field " + std::string(recordName) + "." + std::string(field->key) +
                  " of type string");
    }
  }
  return read;
}

std::string_view StripNulBytes(std::string_view bytes) {
  const auto first = bytes.find_first_not_of('\0');
  if (first == std::string_view::npos) return {};
  // A byte other than NUL exists here, so the backward search succeeds. For NUL, a, b, NUL: first
  // 1, last 2, length 2.
  return bytes.substr(first, bytes.find_last_not_of('\0') - first + 1);
}

}  // namespace tidewell::models
