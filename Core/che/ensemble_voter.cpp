/*
 * Gives a new voter its starting weight per model, from 0.8 up to 1.5.
 */
#include "Core/che/ensemble_voter.h"

namespace Brenmoor::CHE {

EnsembleVoter::EnsembleVoter()
    : model_weights{{"lstm", 1.5}, {"neural", 1.0}, {"pattern", 1.2}, {"statistical", 0.8}, {"context", 1.0}} {}

std::unique_ptr<EnsembleVoter> CreateEnsembleVoter() { return std::make_unique<EnsembleVoter>(); }

}  // namespace Brenmoor::CHE
