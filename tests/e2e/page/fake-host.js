// Stands in for the host's bridge: records every call and answers from
// window.fakeHostAnswers (address → value), failing for any other address.
window.fakeHostCalls = [];
window.fakeHostAnswers = window.fakeHostAnswers || {};
window.hostBridge = {
  core: {
    invoke(address, args, options) {
      window.fakeHostCalls.push({ address, args, options });
      if (Object.hasOwn(window.fakeHostAnswers, address)) {
        return Promise.resolve(window.fakeHostAnswers[address]);
      }
      return Promise.reject(new Error(`fake host has no answer for ${address}`));
    },
  },
};
