/*
 * Compares each report of a spent budget with the last reopening time, under one lock, to tell a
 * new episode from a continuing one.
 */
#include "server/pin_guessing_episode.hpp"

namespace quillet::server {

bool PinGuessingEpisode::spent(TimePoint now, TimePoint reopens) {
  std::lock_guard lock(mutex_);
  // Measured from the reopening, not from the last report; exactly quiet_ later already begins a
  // new episode.
  const bool begins = !reopens_ || now - *reopens_ >= quiet_;
  reopens_ = reopens;
  return begins;
}

}  // namespace quillet::server
