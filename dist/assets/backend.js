// Every request the client makes of the service's backend, behind one small interface. The service's
// API is not part of this build: the one request made is the online probe (apiUrl + "/v1/config").
// Where only the service could answer, each call gives what an account without data would see (an
// empty list, or null for "no answer yet"); where only the service could act, it fails with
// NOT_OFFERED, which the views show as it is.

export const NOT_OFFERED = "The Quvo service does not offer this from the desktop app yet.";

const notOffered = async () => {
  throw new Error(NOT_OFFERED);
};

export function createBackend({ http, info }) {
  const api = String(info.apiUrl ?? "").replace(/\/+$/, "");
  return {
    // The HTTP status of the service's configuration; its body is never read.
    probe: async (signal) => (await http(`${api}/v1/config`, { signal, noCache: true, readBody: false })).status,
    // The provider's start address for a browser sign-in carrying `state`.
    signInStart: notOffered,
    // Tokens for the query of an "auth" link.
    finishSignIn: notOffered,
    chats: async () => [],
    chatTitle: async () => null,
    sendMessage: notOffered,
    helperRequests: async () => [],
    answerHelperRequest: notOffered,
    calendarEvents: async () => [],
    // Whether the account knows this computer: true, false, or null while there is no answer.
    accountCheck: async () => null,
    devices: async () => [],
    approvePairCode: notOffered,
    approveDevice: notOffered,
    connections: async () => [],
    completeConnection: notOffered,
    sendReport: notOffered,
  };
}
