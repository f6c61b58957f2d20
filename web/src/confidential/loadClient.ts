// The confidential client (the route and its request building): a part of its own, loaded with
// the first hosted request.
export const loadConfidentialClient = () =>
  Promise.all([import("./route"), import("./request")]).then(([route, request]) => ({ ...route, ...request }));

export type ConfidentialClient = Awaited<ReturnType<typeof loadConfidentialClient>>;
