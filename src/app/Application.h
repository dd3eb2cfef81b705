#pragma once

// The application's registrations, in its modules' order: its stored
// designs, the server controller, the pages, then the content handlers.
// Made once per process, before TIWStart::Execute (or, in a harness that
// builds its own server, before TIWStart::RegisterFramework).
void RegisterApplication();
