/* A library that is not an inference runtime: it exports no OrtGetApiBase. */
int quil_fake_runtime_marker(void) { return 1; }
