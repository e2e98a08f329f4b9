// The three ways a service request fails.

export type TransportPhase = 'connect' | 'timeout' | 'response';

// No usable answer: not sent or no answer ("connect"), the time limit ran out ("timeout"), or
// an answer that is not readable JSON ("response").
export class ApiTransportError extends Error {
  constructor(
    readonly phase: TransportPhase,
    message = 'network error',
  ) {
    super(message || 'network error');
    this.name = 'ApiTransportError';
  }
}

// The service answered 409; `body` is its parsed answer (an empty record when not JSON).
export class ApiConflictError extends Error {
  constructor(readonly body: unknown) {
    super('conflict');
    this.name = 'ApiConflictError';
  }
}

// Any other non-success status: the answer's `error` field, else "HTTP <status>".
export class ApiStatusError extends Error {
  constructor(
    readonly status: number,
    message: string,
  ) {
    super(message);
    this.name = 'ApiStatusError';
  }
}
