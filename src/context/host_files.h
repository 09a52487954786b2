#pragma once
// The names of the files the host keeps in its per-user data folder and configuration folder. Each
// name is written once, here, because other copies of the program (and the user, after an upgrade)
// find their files by these names.
namespace quvo::host_files {

// In the per-user data folder (the data folder joined with the application identifier).
inline constexpr const char* kServerChoiceFile = "server.json";       // the chosen server
inline constexpr const char* kChatWindowsFile = "chat-windows.json";  // the saved chat windows
// For a chosen server: the prefix, the server's id and the suffix.
inline constexpr const char* kChatWindowsPrefix = "chat-windows-";
inline constexpr const char* kChatWindowsSuffix = ".json";
inline constexpr const char* kSignedOutMarker = "signed-out";       // present after the client signed out
inline constexpr const char* kFoldersOffFile = "folders-off.json";  // shared folders switched off
inline constexpr const char* kLogFolder = "logs";                   // the host's and the node's logs
inline constexpr const char* kHostLogBaseName = "quvo";             // the host's log, "quvo.log", in "logs"
inline constexpr const char* kNodeLogFile = "node.log";             // the node's output, in "logs"

// In the per-user configuration folder.
inline constexpr const char* kSecretsFolder = "quvo-ai";                    // holds the two files below
inline constexpr const char* kSecretsFile = "secrets.json";                 // secrets kept while the keyring is away
inline constexpr const char* kSecretsDeletedFile = "secrets-deleted.json";  // keys deleted meanwhile

}  // namespace quvo::host_files
