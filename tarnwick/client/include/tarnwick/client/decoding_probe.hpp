#pragma once
// The thread that decodes large answers, as a test watches it: whether a decode is under way when
// a connection's loop goes, and what the thread does after. The program sets no probe.

#include <functional>
#include <memory>

namespace tarnwick_client {

// `queued` runs on a connection's loop as it gives the thread an answer to decode; the others on
// the decoding thread: `taking` as it takes one (a test may hold the thread there), `handing_back`
// as it hands the decoded answer to its loop, `finished` once it is done with it, handed back or
// not. Any of them may be empty.
struct DecodingProbe {
  std::function<void()> queued;
  std::function<void()> taking;
  std::function<void()> handing_back;
  std::function<void()> finished;
};

// Replaces the probe; nullptr removes it. Decodes already queued keep the probe they were queued with.
void set_decoding_probe(std::shared_ptr<const DecodingProbe> probe);

}  // namespace tarnwick_client
