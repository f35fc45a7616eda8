// Temporary: replaced when the real page lands.
#pragma once

class QWebEngineProfile;

// The web engine holder's profile, shared by every web view of the program.
QWebEngineProfile* AppWebProfile();
