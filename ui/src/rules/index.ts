// The page's tunnelling-rules store, bound to the service.
import { ep } from '../api';
import { createTunnelRulesStore } from './store';

export * from './store';

export const TunnelRulesStore = createTunnelRulesStore({
  getRules: () => ep.tunnelRules(),
  putRules: (body) => ep.putTunnelRules({ ...body }),
  getDomainRules: () => ep.domainRules(),
});
