#pragma once

#include "session/SessionRecord.h"

class TIWAppForm;
class TIWApplication;

// A session's state as data and back: one routine for every page and
// control class, through the readers of their class tables, with no code per
// class.
//
// A page is saved as the values that differ from those of a page of its
// class as newly made in this process: the reference. The first page of
// each class that a session makes (FindOrCreateForm, RestoreSession) is
// read once, right after its designs and its create handler, and its values
// are the reference for the rest of the process; no page is made for it and
// no application code runs for it. A class no session has made yet is
// compared with a page built from its designs alone (without OnCreate, which
// may need a session), until one is made: what OnCreate changed is then
// saved and applied again, which is harmless.

// The state of aSession. Call under the session's lock. Fills the pages
// (the session's, in order, each by class name, with the page itself under
// the component name "" and each control under its name), the active page,
// the browser size, whether the browser has returned, and the session
// object's own state (TIWUserSessionBase::SaveState; empty when Data holds
// no such object). A password box's text is never in it (its reader
// declines). The owner, generation, expiry and idle timeout are the
// caller's to fill. Throws only what memory allocation throws and
// EDesignError when the class designs cannot be loaded for a reference.
TSessionRecord SnapshotSession(const TIWApplication& aSession);

// Makes aRecord's state again on aSession, a session that has no pages yet:
// just made, under its lock, as the calling thread's current session, with
// its session object in Data. First the session object's own state
// (RestoreState); then each page as a new page is made (its designs, its
// create handler: the menu is built by the code of this program) with the
// saved values applied through the properties' setters; then the active
// page and the browser size. The browser's having returned is the session
// quota's to set (TSessionQuota::Establish when aRecord.returned).
//
// Returns false, and leaves the session as it was (the session object's
// state put back, no page added), when the record cannot be used: a page
// class this program has not registered or named twice, a component or
// property its page does not have (or that cannot be read back), a value
// its setter refuses, an active page the record does not hold, a negative
// browser size, a session object state RestoreState refuses, a session that
// already has pages, or a page whose making throws.
bool RestoreSession(TIWApplication& aSession, const TSessionRecord& aRecord);

// Makes aPage's values, if it is the first of its class made in this
// process, the reference its class is compared with. Call on a page just
// made (TIWAppForm::Create with its create handler), before anything changes
// it. Cheap after the first page of each class: one look-up under a mutex.
void NotePageMade(const TIWAppForm& aPage);
