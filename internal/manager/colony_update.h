// The controlled update's records as the API and the replicated state carry them. The two schemas
// number their fields apart, so every conversion goes field by field by name.
#pragma once

#include "internal/core/error.h"
#include "internal/manager/convert.h"

namespace varnel::rpc::v1 {
class ColonyUpdate;
class ColonyUpdateFence;
class ColonyUpdateStepRecord;
}  // namespace varnel::rpc::v1

namespace varnel::internal::v1 {
class ColonyUpdate;
class ColonyUpdateFence;
class ColonyUpdateStepRecord;
}  // namespace varnel::internal::v1

namespace varnel::manager {

// Whether a presented fence names all four parts; its refusal text otherwise.
core::Error checkColonyUpdateFence(const api::ColonyUpdateFence* fence);

rep::ColonyUpdateFence toInternalColonyUpdateFence(const api::ColonyUpdateFence& fence);
api::ColonyUpdateFence fromInternalColonyUpdateFence(const rep::ColonyUpdateFence& fence);
// The state machine stamps the time when it appends the step.
rep::ColonyUpdateStepRecord toInternalColonyUpdateStep(const api::ColonyUpdateStepRecord& step);
// Every field, the steps and hand-overs in order, without their replicated times.
api::ColonyUpdate fromInternalColonyUpdate(const rep::ColonyUpdate& update);

}  // namespace varnel::manager
