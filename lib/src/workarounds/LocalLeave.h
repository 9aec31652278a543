// Fault (Fast DDS 2.9.1): a writer hands a sample to a reader of another participant of its own
// process by looking the reader up and then calling it, and nothing keeps that participant from
// deleting the reader in between. Discovery writers do so each time an endpoint is created or
// deleted, to the discovery readers of every participant of the process, so a participant that
// leaves meanwhile can crash the process (in StatefulWriter::intraprocess_delivery, called from
// a closing writer's announcement). Later versions: fixed in 2.10.x and from 2.14.x on, where
// writers hold counted references to the readers of their process (docs/decisions/fastdds-workarounds.md).
// Still needed while: rel.KnownFastDdsFaults.AReaderLookedUpForADeliveryIsDeletedBeforeItIsCalled,
// where raw Fast DDS dies of it every time (the delivery held after its look-up, the reader's
// participant not yet aware of the writer's, as between participants that start together).
// Tests of the workaround: rel.LocalLeave.* (the same race, with the lock) and LocalLeave.*. The
// test peer's 50 bus clients closing at once (rel.Scale.FiftyPeerParticipantsAllDeliverAndAllAreSeen)
// died of it about once in 450 runs on two loaded cores before.
//
// What it does: endpoints of this process are created and deleted under a shared lock, and a
// participant is deleted under it alone. Fast DDS's own threads still deliver now and then (a
// discovery writer's heartbeat, a participant just discovered); those it leaves as they are.
#pragma once

#include <mutex>
#include <shared_mutex>

namespace varnel {

// Hold while an endpoint of a participant of this process is created or deleted.
[[nodiscard]] std::shared_lock<std::shared_mutex> local_endpoint_change();

// Hold while a participant of this process is deleted.
[[nodiscard]] std::unique_lock<std::shared_mutex> local_participant_removal();

}  // namespace varnel
