// The mock service's shared state: both ports read and change this one record. Each route
// module adds the part of the state it serves through `defaults` of its own.

export const BASE_STATE = () => ({
  // Tokens the Bearer check accepts.
  tokens: ['test-token'],
  // The answer of /api/update/check.
  update: { has_update: false },
  // Device codes of the sign-in flow: code -> {user_code, approved, expired, token}.
  deviceCodes: {},
});

export function createState(routeDefaults) {
  const fresh = () => Object.assign(BASE_STATE(), ...routeDefaults.map((d) => d()));
  let state = fresh();
  return {
    get: () => state,
    reset: () => void (state = fresh()),
    // Top-level keys of `patch` replace those of the state.
    merge: (patch) => void Object.assign(state, patch),
  };
}
