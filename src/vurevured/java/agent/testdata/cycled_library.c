/* A library the agent's stress tests load and unload over and over. It runs no code on load. */

int CycledLibraryValue(void) { return 1; }
