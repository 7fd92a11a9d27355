/*
 * Connects pairing to the live relay session on one runtime. The pairing coroutine gets a callback
 * that starts the session with the prepared connection and keys, and the calling thread blocks
 * until the whole run ends.
 */
#include "relay/pairing_session.hpp"

#include "relay/session/driver.hpp"

// g++ 12 reports Asio's own coroutine-frame allocator pair as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace velomink::relay::pairing {

runtime::Task<base::Status> hand_over_to_session(runtime::Runtime& rt, PreparedPairing& prepared,
                                                 const crypto::SessionKeys& keys,
                                                 const runtime::Sleeper* sleeper) {
  session::SessionEnv session_env;
  session_env.blocking_pool = &rt.blocking_pool();
  session_env.sleeper = sleeper;
  return session::run_secure_pty_relay(prepared.connection, prepared.target,
                                       prepared.material.room_id, prepared.handshake,
                                       prepared.reconnect, keys, session_env);
}

base::Status run_pairing_session(const cli::TargetCommand& target, const std::string& relay) {
  // Declared before `env` so that it is destroyed after it: the interrupt's signal set needs the
  // runtime's io_context to exist still.
  runtime::Runtime rt;
  PairingEnv env;
  env.interrupt = runtime::make_ctrl_c_interrupt(rt.new_strand());
  // Capturing `rt` by reference holds because block_on returns only once the task has finished.
  env.run_session = [&rt, sleeper = env.sleeper](PreparedPairing& prepared,
                                                 const crypto::SessionKeys& keys) {
    return hand_over_to_session(rt, prepared, keys, sleeper);
  };
  return rt.block_on(run_pairing_session_async(target, relay, env));
}

}  // namespace velomink::relay::pairing
