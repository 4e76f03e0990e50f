import { useEffect, useState } from 'react';
import { useLocation, useNavigate } from 'react-router-dom';
import { Placeholder } from './Placeholder';

// The assistant's chat page: a question handed over in "?q=" (from the toolbar or the
// consent take-over) waits in the question field; "/ask/history" lists past chats.
export function AskPage() {
  const location = useLocation();
  const navigate = useNavigate();
  const handed = new URLSearchParams(location.search).get('q') ?? '';
  const [question, setQuestion] = useState(handed);
  useEffect(() => { setQuestion(handed); }, [handed]);
  if (location.pathname.replace(/\/+$/, '') === '/ask/history') return <Placeholder name="Chat history" />;
  return (
    <section className="ask">
      <h1>Ask Tolvex</h1>
      <form onSubmit={(e) => { e.preventDefault(); if (question.trim()) navigate('/ask?q=' + encodeURIComponent(question.trim())); }}>
        <label htmlFor="ask-question">Your question</label>
        <textarea id="ask-question" value={question} rows={3} onChange={(e) => setQuestion(e.target.value)} />
        <button type="submit" className="primary" disabled={!question.trim()}>Ask</button>
      </form>
      <Placeholder name="Answers" />
    </section>
  );
}
