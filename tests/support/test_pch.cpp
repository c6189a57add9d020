// Nothing of its own: the unit that makes the native tests' precompiled header.
