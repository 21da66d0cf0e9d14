#pragma once
// The inspector: a small local web server with the captured exchanges as a JSON API, a live
// event stream, replay, and one page that shows them.
#include <memory>
#include <string>

#include "inspect/capture_hub.h"
#include "inspect/inspect_address.h"
#include "state/error.h"

namespace quarvel {

class Inspector {
 public:
  // hub keeps replayed exchanges like relayed ones; it must have a store.
  explicit Inspector(std::shared_ptr<CaptureHub> hub);
  ~Inspector();  // stops
  Inspector(const Inspector&) = delete;
  Inspector& operator=(const Inspector&) = delete;

  // Listens on the first port of the range that is free and serves from a thread of its own.
  Error start(const InspectAddress& where);
  void stop();
  // "127.0.0.1:4040" once started.
  std::string address() const;
  int port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarvel
