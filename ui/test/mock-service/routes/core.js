// The routes every page needs: the reachability echo and the update check.

export const defaults = () => ({});

export const routes = [
  {
    method: 'GET',
    path: '/api/echo',
    auth: false,
    handle: ({ port }) => ({ status: 200, body: { ok: true, port } }),
  },
  {
    method: 'GET',
    path: '/api/update/check',
    auth: false,
    handle: ({ state }) => ({ status: 200, body: state.update }),
  },
];
