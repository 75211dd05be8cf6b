// The unit that builds the precompiled header the unit tests share; it holds nothing else.
