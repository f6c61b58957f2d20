export function App() {
  return (
    <main style={{ fontFamily: "system-ui, sans-serif", padding: 24 }}>
      <h1>Velmora</h1>
      <p data-testid="app-ready">Private AI Chat</p>
    </main>
  );
}
