// The replies that carry one payload, written once for every operation: a fixed status
// and the payload through the route's producer. `Self` is the reply type, so that
// WithPayload returns it.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <utility>

#include "platform/openapi/context.hpp"

namespace tidewell::restapi::operations {

// Any JSON value as the payload; null when unset.
template <class Self, int Status>
class JsonValueResponder : public platform::openapi::Responder {
 public:
  boost::json::value Payload;

  Self& WithPayload(boost::json::value payload) {
    Payload = std::move(payload);
    return static_cast<Self&>(*this);
  }
  void SetPayload(boost::json::value payload) { Payload = std::move(payload); }
  void WriteResponse(platform::http::Response& rw,
                     const platform::openapi::Producer& producer) override {
    rw.status = Status;
    producer(rw.body, Payload);
  }
};

// A record (with ToJson) as the payload; an empty body when unset.
template <class Self, class Record, int Status>
class RecordResponder : public platform::openapi::Responder {
 public:
  std::optional<Record> Payload;

  Self& WithPayload(Record payload) {
    Payload = std::move(payload);
    return static_cast<Self&>(*this);
  }
  void SetPayload(Record payload) { Payload = std::move(payload); }
  void WriteResponse(platform::http::Response& rw,
                     const platform::openapi::Producer& producer) override {
    rw.status = Status;
    if (Payload) producer(rw.body, Payload->ToJson());
  }
};

}  // namespace tidewell::restapi::operations
