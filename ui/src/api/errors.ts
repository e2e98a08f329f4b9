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

// Any other non-success status: the answer's `error` field, else "HTTP <status>". `bare` marks a
// message the service did not write itself (the status line's text or the number).
export class ApiStatusError extends Error {
  constructor(
    readonly status: number,
    message: string,
    readonly bare = false,
  ) {
    super(message);
    this.name = 'ApiStatusError';
  }
}

// The text of a service failure that a person can read: the service's own words. A failure to
// reach it, a time-out, an unreadable answer or a bare status line are none (null): the screens
// say in their own words that the service cannot be reached.
export function serviceFailureText(e: unknown): string | null {
  if (e instanceof ApiTransportError) return null;
  if (e instanceof ApiStatusError) return e.bare || e.message === '' ? null : e.message;
  if (e instanceof ApiConflictError) return e.message;
  if (e instanceof Error) return e.message === '' || e instanceof TypeError ? null : e.message;
  return typeof e === 'string' && e !== '' ? e : null;
}
