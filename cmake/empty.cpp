// Placeholder source of a folder library that has no code yet.
