// Gives the precompiled header of the service's libraries a target that builds it.
