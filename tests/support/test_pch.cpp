// Empty on purpose: the one source built with the tests' precompiled header, so that CMake makes
// the header which every native test reuses (it makes none when all of a target's sources skip it).
